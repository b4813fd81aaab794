// The two errors of the MCP host: McpError for every operation on servers (connect, call, disconnect,
// manage), McpConfigError for reading and validating a configuration. Both are plain values handed back
// to the caller, never thrown across threads.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

namespace mcp {

struct McpError {
  std::string code;
  std::string message;
  bool retryable = false;

  McpError() = default;
  McpError(std::string code_text, std::string message_text)
      : code(std::move(code_text)), message(std::move(message_text)) {}

  // "{code}: {message}"
  std::string to_string() const { return code + ": " + message; }
};

McpError retryable_error(std::string code, std::string message);

class McpConfigError {
 public:
  struct Read {
    std::string path;
    std::string error;
  };
  struct JsonText {
    std::string source;
    std::string error;
  };
  struct TooLarge {
    std::string source;
    std::uint64_t size = 0;
    std::uint64_t maximum = 0;
  };
  struct Validation {
    std::string path;
    std::string message;
    std::string code;
  };

  template <class F>
  McpConfigError(F form) : form_(std::move(form)) {}

  std::string code() const;
  std::string to_string() const;
  const std::variant<Read, JsonText, TooLarge, Validation>& form() const { return form_; }

 private:
  std::variant<Read, JsonText, TooLarge, Validation> form_;
};

}  // namespace mcp
