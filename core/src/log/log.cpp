// Provisional implementation: the capture seam and the console copy only.
#include "log/log.hpp"

#include <algorithm>
#include <mutex>

namespace tessarine::log {

struct Capture::Impl {
  mutable std::mutex mu;
  std::vector<Event> events;
};

namespace {
std::mutex g_capture_mu;
std::shared_ptr<Capture::Impl> g_capture;
}  // namespace

Capture::Capture() : impl_(std::make_shared<Impl>()) {
  std::lock_guard lock(g_capture_mu);
  g_capture = impl_;
}
Capture::~Capture() {
  std::lock_guard lock(g_capture_mu);
  if (g_capture == impl_) g_capture.reset();
}
std::vector<Event> Capture::events() const {
  std::lock_guard lock(impl_->mu);
  return impl_->events;
}
std::vector<std::string> Capture::messages() const {
  std::vector<std::string> out;
  for (auto& e : events()) out.push_back(e.message);
  return out;
}
std::vector<std::string> Capture::messages(Level level) const {
  std::vector<std::string> out;
  for (auto& e : events())
    if (e.level == level) out.push_back(e.message);
  return out;
}
bool Capture::has(Level level, std::string_view target, std::string_view message) const {
  auto ev = events();
  return std::any_of(ev.begin(), ev.end(), [&](const Event& e) {
    return e.level == level && e.target == target && e.message == message;
  });
}
bool Capture::has(std::string_view message) const { return count(message) > 0; }
std::size_t Capture::count(std::string_view message) const {
  auto ev = events();
  return static_cast<std::size_t>(
      std::count_if(ev.begin(), ev.end(), [&](const Event& e) { return e.message == message; }));
}
void Capture::clear() {
  std::lock_guard lock(impl_->mu);
  impl_->events.clear();
}

bool enabled(Level level, std::string_view) {
  {
    std::lock_guard lock(g_capture_mu);
    if (g_capture) return true;
  }
  return level >= Level::Info;
}

void emit(Level level, std::string_view target, std::string_view message) {
  std::shared_ptr<Capture::Impl> cap;
  {
    std::lock_guard lock(g_capture_mu);
    cap = g_capture;
  }
  if (cap) {
    std::lock_guard lock(cap->mu);
    cap->events.push_back(Event{level, std::string(target), std::string(message)});
  }
}

Filter Filter::info() { return Filter{}; }

}  // namespace tessarine::log
