// Header values that carry parameters: Content-Type and Content-Disposition (RFC 2045, RFC 2231).
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace parlivox::http {

struct ParameterizedValue {
  std::string value;                                           // in lower case
  std::map<std::string, std::string, std::less<>> parameters;  // by their names in lower case, decoded

  // Empty when it is missing.
  std::string_view parameter(std::string_view name) const;
};

// "type/subtype; name=value"
std::optional<ParameterizedValue> parseMediaType(std::string_view text);

// "form-data; name=value". An extended parameter such as `filename*` takes the place of its plain form.
std::optional<ParameterizedValue> parseDisposition(std::string_view text);

// The Content-Disposition of a download. The name is a token, a quoted string, or in the extended UTF-8 form.
std::string attachmentDisposition(std::string_view file_name);

}  // namespace parlivox::http
