// Faults: failures that no caller can handle (a broken invariant, a programming error). They are thrown
// as oxv::Fault so that whoever reports them (the start-up guard, a thread guard, the crash hook) can
// name the source location where they were raised.
#pragma once
#include <source_location>
#include <stdexcept>
#include <string>

namespace oxv {

class Fault : public std::runtime_error {
 public:
  Fault(const std::string& message, std::source_location where) : std::runtime_error(message), where_(where) {}
  const std::source_location& where() const { return where_; }

 private:
  std::source_location where_;
};

[[noreturn]] inline void fault(const std::string& message, std::source_location where = std::source_location::current()) {
  throw Fault(message, where);
}

}  // namespace oxv
