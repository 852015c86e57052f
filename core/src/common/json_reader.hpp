// What the two strict JSON readers (control messages in ipc/message.cpp, the state file in
// state/state_store.cpp) share around nlohmann's SAX parser: counting the bytes the lexer has
// read, placing a fault at "line L column C", and the wording for the parser's contexts.
// Pure; each parse runs on its caller's thread with its own counter.
#pragma once

#include <cstddef>
#include <iterator>
#include <optional>
#include <string_view>

#include <nlohmann/json.hpp>

#include "common/result.hpp"

namespace tessarine {

// An iterator over the text that counts how far the lexer has read, so that a handler can
// place the faults it finds itself (the parser's callbacks carry no position).
class CountingIterator {
 public:
  using iterator_category = std::input_iterator_tag;
  using value_type = char;
  using difference_type = std::ptrdiff_t;
  using pointer = const char*;
  using reference = const char&;

  CountingIterator(const char* at, std::size_t* consumed) : at_(at), consumed_(consumed) {}
  reference operator*() const { return *at_; }
  CountingIterator& operator++() {
    ++at_;
    ++*consumed_;
    return *this;
  }
  CountingIterator operator++(int) {
    auto before = *this;
    ++*this;
    return before;
  }
  bool operator==(const CountingIterator& other) const { return at_ == other.at_; }

 private:
  const char* at_;
  std::size_t* consumed_;
};

// Runs the strict SAX parser over `text` while `consumed` (which the handler may watch)
// counts the bytes read. Exceptions are the caller's to catch.
template <class Handler>
bool sax_parse_counting(std::string_view text, std::size_t& consumed, Handler& handler) {
  const CountingIterator first(text.data(), &consumed);
  const CountingIterator last(text.data() + text.size(), &consumed);
  return nlohmann::json::sax_parse(first, last, &handler);
}

struct TextPosition {
  std::size_t line;
  std::size_t column;
};

// Line and column, both from 1, of the byte at `index` (< text.size()); a line feed is the last
// byte of the line it ends.
TextPosition position_of_byte(std::string_view text, std::size_t index);
// Just past the last byte: column 0 when the text is empty or ends with a line feed.
TextPosition position_at_end(std::string_view text);

// "{description} at line {line} column {column}".
Error positioned_error(std::string_view description, TextPosition at);

// The strict reader's wording for a syntax error by the context nlohmann's message names
// ("while parsing object key" ...); nullopt when it names none. A reader that words the lexer's
// own faults (numbers, strings, literals) looks for them first: those messages name one too.
std::optional<std::string_view> describe_parse_context(std::string_view what);

}  // namespace tessarine
