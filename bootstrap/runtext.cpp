#include "runtext.hpp"

#include <vector>

namespace hollowmere {

namespace {

bool isSeparator(char16_t c) { return c == u'\\' || c == u'/'; }

void appendAscii(WString& out, std::string_view text) {
  for (char c : text) out.push_back(static_cast<char16_t>(c));
}

// The length of a drive ("C:") or UNC share ("\\host\share") prefix.
std::size_t volumeLength(WView path) {
  if (path.size() >= 2 && path[1] == u':' &&
      ((path[0] >= u'A' && path[0] <= u'Z') || (path[0] >= u'a' && path[0] <= u'z'))) {
    return 2;
  }
  if (path.size() >= 3 && isSeparator(path[0]) && isSeparator(path[1]) && !isSeparator(path[2])) {
    std::size_t i = 2;
    while (i < path.size() && !isSeparator(path[i])) ++i;  // host
    if (i == path.size()) return i;
    ++i;
    while (i < path.size() && !isSeparator(path[i])) ++i;  // share
    return i;
  }
  return 0;
}

}  // namespace

WString encodeArg(WView arg) {
  if (arg.empty()) return u"\"\"";
  bool special = false;
  bool blank = false;
  for (char16_t c : arg) {
    if (c == u'"' || c == u'\\') special = true;
    if (c == u' ' || c == u'\t') blank = true;
  }
  if (!special && !blank) return WString(arg);

  WString out;
  out.reserve(arg.size() + 8);
  if (blank) out.push_back(u'"');
  std::size_t backslashes = 0;
  for (char16_t c : arg) {
    if (c == u'\\') {
      ++backslashes;
    } else if (c == u'"') {
      // The run before a quote is doubled, and the quote gets its own backslash.
      out.append(backslashes + 1, u'\\');
      backslashes = 0;
    } else {
      backslashes = 0;
    }
    out.push_back(c);
  }
  if (blank) {
    // A trailing run would otherwise escape the closing quote.
    out.append(backslashes, u'\\');
    out.push_back(u'"');
  }
  return out;
}

WString commandLine(std::span<const WString> elements) {
  WString out;
  for (const WString& element : elements) {
    if (!out.empty()) out.push_back(u' ');
    out += encodeArg(element);
  }
  return out;
}

std::string exitStatusText(std::uint32_t code) {
  std::string out = "exit status ";
  if (code < 65536) return out + std::to_string(code);
  static constexpr char digits[] = "0123456789abcdef";
  std::string hex;
  for (std::uint32_t rest = code; rest != 0; rest >>= 4) hex.insert(hex.begin(), digits[rest & 0xf]);
  return out + "0x" + hex;
}

WString cleanPath(WView path) {
  const std::size_t volume = volumeLength(path);
  WString out;
  for (std::size_t i = 0; i < volume; ++i) out.push_back(isSeparator(path[i]) ? u'\\' : path[i]);
  WView rest = path.substr(volume);
  const bool rooted = !rest.empty() && isSeparator(rest.front());

  std::vector<WView> elements;
  std::size_t dotdots = 0;  // leading ".." elements of a relative path, kept
  std::size_t start = 0;
  while (start <= rest.size()) {
    std::size_t end = start;
    while (end < rest.size() && !isSeparator(rest[end])) ++end;
    WView element = rest.substr(start, end - start);
    if (element.empty() || element == u".") {
      // dropped
    } else if (element == u"..") {
      if (elements.size() > dotdots) {
        elements.pop_back();
      } else if (!rooted) {
        elements.push_back(element);
        ++dotdots;
      }
    } else {
      elements.push_back(element);
    }
    start = end + 1;
  }

  if (rooted) out.push_back(u'\\');
  for (std::size_t i = 0; i < elements.size(); ++i) {
    if (i > 0) out.push_back(u'\\');
    out += elements[i];
  }
  // A bare drive means its current directory; a bare share is complete.
  if (elements.empty() && !rooted && volume <= 2) out.push_back(u'.');
  return out;
}

WString joinPath(std::span<const WView> parts) {
  WString joined;
  for (WView part : parts) {
    if (part.empty()) continue;
    if (!joined.empty()) joined.push_back(u'\\');
    joined += part;
  }
  if (joined.empty()) return joined;
  return cleanPath(joined);
}

WString privateDirName(std::uint32_t number) {
  WString name(privateDirPrefix);
  appendAscii(name, std::to_string(number));
  return name;
}

NameAttempt createUniqueName(int attempts, std::uint32_t existsCode,
                             const std::function<std::uint32_t()>& draw,
                             const std::function<std::uint32_t(const WString&)>& create) {
  NameAttempt last;
  for (int i = 0; i < attempts; ++i) {
    last.name = privateDirName(draw());
    last.error = create(last.name);
    if (last.error != existsCode) break;
  }
  return last;
}

std::string toUtf8(WView text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    std::uint32_t c = text[i];
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 &&
        text[i + 1] <= 0xDFFF) {
      c = 0x10000 + ((c - 0xD800) << 10) + (text[i + 1] - 0xDC00);
      ++i;
    } else if (c >= 0xD800 && c <= 0xDFFF) {
      c = 0xFFFD;
    }
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
    } else if (c < 0x800) {
      out.push_back(static_cast<char>(0xC0 | (c >> 6)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
      out.push_back(static_cast<char>(0xE0 | (c >> 12)));
      out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else {
      out.push_back(static_cast<char>(0xF0 | (c >> 18)));
      out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
  }
  return out;
}

std::string messageText(std::optional<WView> systemText, std::uint32_t code) {
  if (!systemText || systemText->empty()) return "winapi error #" + std::to_string(code);
  WView text = *systemText;
  while (!text.empty() && (text.back() == u'\r' || text.back() == u'\n')) text.remove_suffix(1);
  return toUtf8(text);
}

std::string failureText(std::string_view op, WView path, std::string_view message) {
  std::string out(op);
  if (!path.empty()) {
    out += ' ';
    out += toUtf8(path);
  }
  out += ": ";
  out += message;
  return out;
}

std::string reportText(std::string_view failure, std::string_view output) {
  std::string out;
  out.reserve(failure.size() + 2 + output.size());
  out += failure;
  out += ": ";
  out += output;
  return out;
}

}  // namespace hollowmere
