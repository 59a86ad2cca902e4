// XML property lists of a fixed shape, as macOS reads them: the header and
// DTD, one element a line, nesting indented by tabs, text escaped.
#pragma once

#include <string>
#include <string_view>

namespace installer {

// Text as XML character data: &, < and > escaped.
std::string xmlEscaped(std::string_view text);

class PlistWriter {
public:
  PlistWriter();
  PlistWriter& beginDict();
  PlistWriter& endDict();
  PlistWriter& beginArray();
  PlistWriter& endArray();
  PlistWriter& key(std::string_view name);
  PlistWriter& string(std::string_view value);
  PlistWriter& integer(long long value);
  PlistWriter& boolean(bool value);
  // The whole list, closed.
  std::string finish();

private:
  void line(std::string_view element);
  PlistWriter& open(std::string_view tag);
  PlistWriter& close(std::string_view tag);
  std::string text_;
  int depth_ = 0;
};

}  // namespace installer
