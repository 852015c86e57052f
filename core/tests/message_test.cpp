// Decoding request lines and encoding reply lines of the control protocol.
#include "ipc/message.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "test_support.hpp"

namespace tessarine {
namespace {

using Opt = std::optional<std::string>;
// Stands for a field that a request leaves out or sends as null. It differs from an empty string,
// which counts as present: the two APPLY_UPDATE cases with null and "" below expect different
// messages.
const Opt ABSENT = std::nullopt;

// The values go into IpcMessage by position: type, path, expected_hash, version, error. The last
// four share one type here, so reordering those fields in the struct would still compile and put
// values in the wrong place. The defaults let a call stop at its last present field; a gap before
// that is filled with ABSENT.
IpcMessage msg(std::string type, Opt path = ABSENT, Opt hash = ABSENT, Opt version = ABSENT,
               Opt error = ABSENT) {
  return IpcMessage{std::move(type), std::move(path), std::move(hash), std::move(version),
                    std::move(error)};
}

std::string show(const IpcMessage& m) {
  // A present value is printed in quotes and a missing one is not, so a failure text tells path=""
  // from path=<absent>.
  auto opt = [](const Opt& o) { return o ? "\"" + *o + "\"" : std::string("<absent>"); };
  return "{type=\"" + m.type + "\" path=" + opt(m.path) + " expected_hash=" + opt(m.expected_hash) +
         " version=" + opt(m.version) + " error=" + opt(m.error) + "}";
}

// One request line and the whole message it must decode to. The name is repeated in each failure
// text, because all cases run inside a single test.
struct GoodCase {
  const char* name;
  std::string line;
  IpcMessage expected;
};

// Whole messages are compared, so a case also proves that the fields it does not name stay absent.
// In "unknown object holding known names" the inner type keys are numbers and repeat, which is
// refused at the top level, yet STATUS is decoded: keys inside a skipped value are not matched
// against the fields.
TEST(DecodeMessage, AcceptsWellFormedRequests) {
  const std::vector<GoodCase> cases = {
      {"ping", R"({"type":"PING"})", msg("PING")},
      {"all fields",
       R"({"type":"CORE_UPDATE","path":"/a","expected_hash":"ab","version":"1","error":"e"})",
       msg("CORE_UPDATE", "/a", "ab", "1", "e")},
      {"keys in any order", R"({"version":"2","type":"PING"})", msg("PING", ABSENT, ABSENT, "2")},
      {"white space between tokens", " {\t\"type\" : \"PING\" ,\r\n \"path\":\"p\" } ",
       msg("PING", "p")},
      {"null is absent", R"({"type":"APPLY_UPDATE","path":null})", msg("APPLY_UPDATE")},
      {"empty string is present", R"({"type":"APPLY_UPDATE","path":""})", msg("APPLY_UPDATE", "")},
      {"empty type", R"({"type":""})", msg("")},
      {"unknown scalar keys skipped",
       R"({"a":1,"b":true,"c":null,"d":-2.5e3,"type":"PING","e":"x"})", msg("PING")},
      {"unknown nested key skipped",
       R"({"type":"PING","extra":[{"type":5,"path":[1,{"x":[]}]},{}]})", msg("PING")},
      {"unknown object holding known names", R"({"x":{"type":1,"type":2},"type":"STATUS"})",
       msg("STATUS")},
      {"unknown keys may repeat", R"({"x":1,"x":2,"type":"PING"})", msg("PING")},
      {"escapes unescaped", R"({"type":"PI\u004eG","path":"a\"b\\c\/d\n\t"})",
       msg("PING", "a\"b\\c/d\n\t")},
      // The NUL stays in the text, so the path is judged whole further on, never cut short.
      {"escaped NUL kept", R"({"type":"APPLY_UPDATE","path":"/a\u0000/b"})",
       msg("APPLY_UPDATE", std::string("/a\0/b", 5))},
      {"surrogate pair", R"({"type":"PING","version":"\ud83d\ude00"})",
       msg("PING", ABSENT, ABSENT, "\xF0\x9F\x98\x80")},
      {"escaped key matched", R"({"t\u0079pe":"PING"})", msg("PING")},
      {"raw non-ASCII", "{\"type\":\"PING\",\"version\":\"\xC3\xA9\"}",
       msg("PING", ABSENT, ABSENT, "\xC3\xA9")},
      {"array form", R"(["CORE_UPDATE","/p",null,"v",null])",
       msg("CORE_UPDATE", "/p", ABSENT, "v")},
      {"array form all strings", R"(["A","b","c","d","e"])", msg("A", "b", "c", "d", "e")},
  };
  for (const auto& c : cases) {
    const auto got = decode_message(c.line);
    // Must be an ASSERT, since *got may only be read when there is a message. It ends the loop at
    // the first refused line, while a mere mismatch below lets the remaining cases run.
    ASSERT_TRUE(got.ok()) << c.name << ": " << testing_support::describe(got.error());
    EXPECT_EQ(*got, c.expected) << c.name << ": got " << show(*got);
  }
}

struct BadCase {
  const char* name;
  std::string line;
  std::string description;  // exact, position included
};

// The position is part of the contract. Columns count from 1: in {"type":null} the null fills
// columns 9 to 12 and the error names 12, while {"type":{}} is refused at the opening brace,
// column 9. An empty line gives column 0.
TEST(DecodeMessage, RefusesWithDescription) {
  // A repeated key is refused once its name is read: the second "type" closes at column 21, before
  // its value. A first value of null counts as well, so having seen a key cannot be worked out
  // from its field holding a value. A missing type is known only at the closing brace, column 13
  // for {"path":"/x"}.
  const std::vector<BadCase> cases = {
      {"type is a number", R"({"type":5})",
       "invalid type: integer `5`, expected a string at line 1 column 9"},
      {"type is null", R"({"type":null})",
       "invalid type: null, expected a string at line 1 column 12"},
      {"type is an object", R"({"type":{}})",
       "invalid type: map, expected a string at line 1 column 9"},
      {"path is a boolean", R"({"type":"PING","path":true})",
       "invalid type: boolean `true`, expected a string at line 1 column 26"},
      {"version is an array", R"({"type":"PING","version":["1"]})",
       "invalid type: sequence, expected a string at line 1 column 26"},
      {"error is a float", R"({"type":"PING","error":1.5})",
       "invalid type: floating point `1.5`, expected a string at line 1 column 26"},
      {"missing type", R"({"path":"/x"})", "missing field `type` at line 1 column 13"},
      {"duplicate type", R"({"type":"PING","type":"PING"})",
       "duplicate field `type` at line 1 column 21"},
      {"duplicate optional, first null", R"({"type":"PING","path":null,"path":"x"})",
       "duplicate field `path` at line 1 column 33"},
      {"two objects", R"({"type":"PING"}{"type":"PING"})",
       "trailing characters at line 1 column 16"},
      {"text after value", R"({"type":"PING"} x)", "trailing characters at line 1 column 17"},
      {"four elements", R"(["PING",null,null,null])",
       "invalid length 4, expected struct IpcMessage with 5 elements at line 1 column 23"},
      {"empty array", "[]",
       "invalid length 0, expected struct IpcMessage with 5 elements at line 1 column 2"},
      {"six elements", R"(["PING",null,null,null,null,null])",
       "trailing characters at line 1 column 32"},
      {"array element type not a string", R"([1,null,null,null,null])",
       "invalid type: integer `1`, expected a string at line 1 column 2"},
      {"array element nested", R"(["PING",[],null,null,null])",
       "invalid type: sequence, expected a string at line 1 column 9"},
      {"top-level string", R"("PING")",
       "invalid type: string \"PING\", expected struct IpcMessage at line 1 column 6"},
      {"top-level number", "42",
       "invalid type: integer `42`, expected struct IpcMessage at line 1 column 2"},
      {"empty", "", "EOF while parsing a value at line 1 column 0"},
      {"unclosed object", R"({"type":"PING")", "EOF while parsing an object at line 1 column 14"},
      {"unclosed string", R"({"type":"PI)", "EOF while parsing a string at line 1 column 11"},
      {"missing value", R"({"type":)", "EOF while parsing a value at line 1 column 8"},
      {"not JSON", "hello", "expected value at line 1 column 1"},
      {"bad literal", R"({"type":tru})", "expected ident at line 1 column 12"},
      {"single quotes", "{'type':'PING'}", "key must be a string at line 1 column 2"},
      {"missing colon", R"({"type" "PING"})", "expected `:` at line 1 column 14"},
      {"missing comma", R"({"type":"PING" "x":1})", "expected `,` or `}` at line 1 column 18"},
      {"trailing comma in skipped value", R"({"type":"PING","x":[1,]})",
       "expected value at line 1 column 23"},
      {"bad skipped value", R"({"type":"PING","x":[1 2]})",
       "expected `,` or `]` at line 1 column 23"},
      {"bad escape", R"({"type":"\q"})", "invalid escape at line 1 column 11"},
      {"lone surrogate", R"({"type":"\ud800"})",
       "lone leading surrogate in hex escape at line 1 column 16"},
      {"raw control character", "{\"type\":\"a\tb\"}",
       "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 11"},
      {"byte order mark", "\xEF\xBB\xBF{\"type\":\"PING\"}", "expected value at line 1 column 1"},
  };
  for (const auto& c : cases) {
    const auto got = decode_message(c.line);
    // When a line is accepted by mistake there is no error to print, so the decoded message is
    // shown instead. Stopping here also keeps error() from being called on a success.
    ASSERT_FALSE(got.ok()) << c.name << ": decoded as " << show(*got);
    EXPECT_EQ(got.error().message(), c.description) << c.name;
  }
}

// The brackets sit under an unknown key, so they are skipped rather than kept. A skipper that
// called itself for each level would need 20000 nested calls here and could run out of stack.
TEST(DecodeMessage, DeepNestingInSkippedValueIsHandled) {
  const std::string deep = std::string(20000, '[') + std::string(20000, ']');
  const auto got = decode_message(R"({"type":"PING","x":)" + deep + "}");
  ASSERT_TRUE(got.ok()) << testing_support::describe(got.error());
  EXPECT_EQ(got->type, "PING");
}

struct EncodeCase {
  const char* name;
  IpcMessage message;
  std::string bytes;
};

// Absent fields are left out, while an empty one is written as "version":"". Only what JSON
// requires is escaped: the slash, 0x7F and non-ASCII text stay raw. Text that is not UTF-8 turns
// the whole reply into {}, still ended by a line feed. Strings holding a NUL need their explicit
// length, or they would end at it.
TEST(EncodeMessage, CompactFieldsInOrder) {
  const std::vector<EncodeCase> cases = {
      {"pong", msg("PONG"), "{\"type\":\"PONG\"}\n"},
      {"status with empty version", msg("STATUS", ABSENT, ABSENT, ""),
       "{\"type\":\"STATUS\",\"version\":\"\"}\n"},
      {"error", msg("ERROR", ABSENT, ABSENT, ABSENT, "path required"),
       "{\"type\":\"ERROR\",\"error\":\"path required\"}\n"},
      {"all fields in order", msg("T", "p", "h", "v", "e"),
       "{\"type\":\"T\",\"path\":\"p\",\"expected_hash\":\"h\",\"version\":\"v\",\"error\":\"e\"}"
       "\n"},
      {"unknown type error", msg("ERROR", ABSENT, ABSENT, ABSENT, "unknown message type: "),
       "{\"type\":\"ERROR\",\"error\":\"unknown message type: \"}\n"},
      {"escapes", msg("STATUS", ABSENT, ABSENT, std::string("q\"b\\s/\b\t\n\f\r\x01\x1f\x7f", 14)),
       "{\"type\":\"STATUS\",\"version\":\"q\\\"b\\\\s/\\b\\t\\n\\f\\r\\u0001\\u001f\x7f\"}\n"},
      {"NUL", msg("STATUS", ABSENT, ABSENT, std::string("a\0b", 3)),
       "{\"type\":\"STATUS\",\"version\":\"a\\u0000b\"}\n"},
      {"non-ASCII raw", msg("STATUS", ABSENT, ABSENT, "\xC3\xA9\xE2\x80\xA8\xF0\x9F\x98\x80"),
       "{\"type\":\"STATUS\",\"version\":\"\xC3\xA9\xE2\x80\xA8\xF0\x9F\x98\x80\"}\n"},
      {"not UTF-8 falls back", msg("STATUS", ABSENT, ABSENT, "\xFF"), "{}\n"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(encode_message(c.message), c.bytes) << c.name;
  }
}

// Every single character below 0x80, and a few beyond, encode exactly as the JSON library's
// compact writer does; both must agree byte for byte.
TEST(EncodeMessage, MatchesLibraryWriterForEveryAsciiCharacter) {
  std::vector<std::string> texts;
  // Building each text from a count and a character keeps the case of 0 as a string of one NUL;
  // taken from a C string it would be empty.
  for (int c = 0; c < 0x80; ++c)
    texts.emplace_back(1, static_cast<char>(c));
  // Must be valid UTF-8, because dump() throws on anything else. It joins two control characters
  // above 0x7F, a byte order mark and a paragraph separator in one text.
  texts.emplace_back("\xC2\x80\xC2\x9F\xEF\xBB\xBF\xE2\x80\xA9");
  for (const auto& text : texts) {
    // The ordered variant writes keys in the order they were set, so type comes before version as
    // in the encoder's own field order.
    nlohmann::ordered_json j;
    j["type"] = "STATUS";
    j["version"] = text;
    EXPECT_EQ(encode_message(msg("STATUS", ABSENT, ABSENT, text)), j.dump() + "\n")
        << "character " << static_cast<int>(static_cast<unsigned char>(text[0]));
  }
}

TEST(EncodeMessage, RoundTripsThroughDecode) {
  // Each field carries characters that need care: a line feed, a quote, a NUL with two other
  // control characters, and a backslash followed by a slash.
  const IpcMessage original = msg("STATUS", "a\nb", "\"", std::string("\0\x1f\x7f", 3), "\\/");
  std::string line = encode_message(original);
  ASSERT_EQ(line.back(), '\n');
  // The first line feed found must also be the last byte, so the one inside path has to come out
  // escaped. A raw one would split the reply in two for a reader that works by lines.
  EXPECT_EQ(line.find('\n'), line.size() - 1) << "reply must stay on one line";
  line.pop_back();
  const auto back = decode_message(line);
  ASSERT_TRUE(back.ok()) << testing_support::describe(back.error());
  EXPECT_EQ(*back, original);
}

}  // namespace
}  // namespace tessarine
