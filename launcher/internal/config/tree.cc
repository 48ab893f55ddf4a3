#include "launcher/internal/config/tree.h"

#include <fmt/format.h>

#include "launcher/internal/text/text.h"

namespace kestru::config {

Node Node::Bool(bool value) {
  Node node;
  node.kind = Kind::kBool;
  node.boolean = value;
  return node;
}

Node Node::Number(std::string literal) {
  Node node;
  node.kind = Kind::kNumber;
  node.text = std::move(literal);
  return node;
}

Node Node::String(std::string value) {
  Node node;
  node.kind = Kind::kString;
  node.text = std::move(value);
  return node;
}

Node Node::Array(std::vector<Node> items) {
  Node node;
  node.kind = Kind::kArray;
  node.items = std::move(items);
  return node;
}

Node Node::Object() { return Object(std::vector<Member>()); }

Node Node::Object(std::vector<Member> members) {
  Node node;
  node.kind = Kind::kObject;
  node.members = std::move(members);
  return node;
}

Node* Node::FindFold(std::string_view key) {
  for (Member& member : members) {
    if (text::EqualFold(member.key, key)) return &member.value;
  }
  return nullptr;
}

std::string StripComments(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  bool in_string = false;
  std::size_t i = 0;
  while (i < text.size()) {
    const char c = text[i];
    if (in_string) {
      out.push_back(c);
      if (c == '\\' && i + 1 < text.size()) {
        // The escaped byte is copied as is, so "\\" does not escape what follows.
        out.push_back(text[i + 1]);
        i += 2;
        continue;
      }
      if (c == '"') in_string = false;
      ++i;
      continue;
    }
    const bool slash_next = c == '/' && i + 1 < text.size();
    if (slash_next && text[i + 1] == '/') {
      const auto end = text.find('\n', i + 2);
      out.push_back('\n');
      i = end == std::string_view::npos ? text.size() : end + 1;
      continue;
    }
    if (slash_next && text[i + 1] == '*') {
      const auto end = text.find("*/", i + 2);
      i = end == std::string_view::npos ? text.size() : end + 2;
      continue;
    }
    if (c == '"') in_string = true;
    out.push_back(c);
    ++i;
  }
  return out;
}

namespace {

// Nesting deeper than this is refused rather than risking the stack.
constexpr int kMaxDepth = 256;

void AppendUtf8(std::string& out, unsigned cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xc0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3f)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xe0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3f)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3f)));
  } else {
    out.push_back(static_cast<char>(0xf0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3f)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3f)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3f)));
  }
}

constexpr unsigned kReplacement = 0xfffd;

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

int HexDigit(char c) {
  if (IsDigit(c)) return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

class Parser {
 public:
  explicit Parser(std::string_view text) : text_(text) {}

  std::expected<Node, std::string> ParseTopObject() {
    SkipSpace();
    if (AtEnd()) return Fail("unexpected end of JSON input");
    if (Peek() != '{') return Fail("configuration must be a JSON object");
    return ParseValue(0);
  }

 private:
  bool AtEnd() const { return pos_ >= text_.size(); }
  char Peek() const { return text_[pos_]; }

  void SkipSpace() {
    while (!AtEnd() && (Peek() == ' ' || Peek() == '\t' || Peek() == '\n' || Peek() == '\r')) {
      ++pos_;
    }
  }

  std::unexpected<std::string> Fail(std::string_view what) const {
    return std::unexpected(fmt::format("{} (offset {})", what, pos_));
  }

  std::unexpected<std::string> Unexpected(std::string_view context) const {
    if (AtEnd()) return Fail("unexpected end of JSON input");
    return Fail(
        fmt::format("invalid character {} {}", text::Quote(text_.substr(pos_, 1)), context));
  }

  std::expected<Node, std::string> ParseValue(int depth) {
    if (depth > kMaxDepth) return Fail("JSON nesting too deep");
    SkipSpace();
    if (AtEnd()) return Fail("unexpected end of JSON input");
    switch (Peek()) {
      case '{':
        return ParseObject(depth);
      case '[':
        return ParseArray(depth);
      case '"': {
        auto s = ParseString();
        if (!s) return std::unexpected(s.error());
        return Node::String(std::move(*s));
      }
      case 't':
        return ParseWord("true", Node::Bool(true));
      case 'f':
        return ParseWord("false", Node::Bool(false));
      case 'n':
        return ParseWord("null", Node::Null());
      default:
        if (Peek() == '-' || IsDigit(Peek())) return ParseNumber();
        return Unexpected("looking for beginning of value");
    }
  }

  std::expected<Node, std::string> ParseWord(std::string_view word, Node value) {
    for (const char expected : word) {
      if (AtEnd() || Peek() != expected) return Unexpected("in literal");
      ++pos_;
    }
    return value;
  }

  std::expected<Node, std::string> ParseNumber() {
    const std::size_t start = pos_;
    if (Peek() == '-') ++pos_;
    if (AtEnd() || !IsDigit(Peek())) return Unexpected("in numeric literal");
    if (Peek() == '0') {
      ++pos_;
    } else {
      while (!AtEnd() && IsDigit(Peek())) ++pos_;
    }
    if (!AtEnd() && Peek() == '.') {
      ++pos_;
      if (AtEnd() || !IsDigit(Peek())) return Unexpected("after decimal point in numeric literal");
      while (!AtEnd() && IsDigit(Peek())) ++pos_;
    }
    if (!AtEnd() && (Peek() == 'e' || Peek() == 'E')) {
      ++pos_;
      if (!AtEnd() && (Peek() == '+' || Peek() == '-')) ++pos_;
      if (AtEnd() || !IsDigit(Peek())) return Unexpected("in exponent of numeric literal");
      while (!AtEnd() && IsDigit(Peek())) ++pos_;
    }
    return Node::Number(std::string(text_.substr(start, pos_ - start)));
  }

  std::expected<unsigned, std::string> ParseHex4() {
    unsigned value = 0;
    for (int k = 0; k < 4; ++k) {
      if (AtEnd()) return Fail("unexpected end of JSON input");
      const int digit = HexDigit(Peek());
      if (digit < 0) return Unexpected("in \\u hexadecimal character escape");
      value = value * 16 + static_cast<unsigned>(digit);
      ++pos_;
    }
    return value;
  }

  std::expected<std::string, std::string> ParseString() {
    ++pos_;  // opening quote
    std::string out;
    while (true) {
      if (AtEnd()) return Fail("unexpected end of JSON input");
      const char c = Peek();
      const auto byte = static_cast<unsigned char>(c);
      if (c == '"') {
        ++pos_;
        return out;
      }
      if (byte < 0x20) return Unexpected("in string literal");
      if (byte >= 0x80) {
        // Invalid UTF-8 reads as U+FFFD, one per bad byte.
        char32_t ignored = 0;
        const std::size_t len = text::DecodeUtf8(text_, pos_, &ignored);
        if (len == 0) {
          AppendUtf8(out, kReplacement);
          ++pos_;
        } else {
          out.append(text_.substr(pos_, len));
          pos_ += len;
        }
        continue;
      }
      if (c != '\\') {
        out.push_back(c);
        ++pos_;
        continue;
      }
      ++pos_;
      if (AtEnd()) return Fail("unexpected end of JSON input");
      const char escape = Peek();
      ++pos_;
      switch (escape) {
        case '"':
          out.push_back('"');
          break;
        case '\\':
          out.push_back('\\');
          break;
        case '/':
          out.push_back('/');
          break;
        case 'b':
          out.push_back('\b');
          break;
        case 'f':
          out.push_back('\f');
          break;
        case 'n':
          out.push_back('\n');
          break;
        case 'r':
          out.push_back('\r');
          break;
        case 't':
          out.push_back('\t');
          break;
        case 'u': {
          auto cp = ParseHex4();
          if (!cp) return std::unexpected(cp.error());
          unsigned code = *cp;
          if (code >= 0xd800 && code < 0xdc00) {
            // A high surrogate needs a low one right after it.
            if (text_.substr(pos_, 2) == "\\u") {
              const std::size_t save = pos_;
              pos_ += 2;
              auto low = ParseHex4();
              if (!low) return std::unexpected(low.error());
              if (*low >= 0xdc00 && *low < 0xe000) {
                code = 0x10000 + ((code - 0xd800) << 10) + (*low - 0xdc00);
              } else {
                code = kReplacement;
                pos_ = save;
              }
            } else {
              code = kReplacement;
            }
          } else if (code >= 0xdc00 && code < 0xe000) {
            code = kReplacement;
          }
          AppendUtf8(out, code);
          break;
        }
        default:
          --pos_;
          return Unexpected("in string escape code");
      }
    }
  }

  std::expected<Node, std::string> ParseArray(int depth) {
    ++pos_;  // '['
    Node node = Node::Array({});
    SkipSpace();
    if (!AtEnd() && Peek() == ']') {
      ++pos_;
      return node;
    }
    while (true) {
      auto item = ParseValue(depth + 1);
      if (!item) return item;
      node.items.push_back(std::move(*item));
      SkipSpace();
      if (AtEnd()) return Fail("unexpected end of JSON input");
      if (Peek() == ',') {
        ++pos_;
        continue;
      }
      if (Peek() == ']') {
        ++pos_;
        return node;
      }
      return Unexpected("after array element");
    }
  }

  std::expected<Node, std::string> ParseObject(int depth) {
    ++pos_;  // '{'
    Node node = Node::Object();
    SkipSpace();
    if (!AtEnd() && Peek() == '}') {
      ++pos_;
      return node;
    }
    while (true) {
      SkipSpace();
      if (AtEnd() || Peek() != '"') return Unexpected("looking for beginning of object key string");
      auto key = ParseString();
      if (!key) return std::unexpected(key.error());
      SkipSpace();
      if (AtEnd() || Peek() != ':') return Unexpected("after object key");
      ++pos_;
      auto value = ParseValue(depth + 1);
      if (!value) return value;
      SetMember(node, std::move(*key), std::move(*value));
      SkipSpace();
      if (AtEnd()) return Fail("unexpected end of JSON input");
      if (Peek() == ',') {
        ++pos_;
        continue;
      }
      if (Peek() == '}') {
        ++pos_;
        return node;
      }
      return Unexpected("after object key:value pair");
    }
  }

  // A key written twice in one object: the later value wins.
  static void SetMember(Node& object, std::string key, Node value) {
    for (Member& member : object.members) {
      if (member.key == key) {
        member.value = std::move(value);
        return;
      }
    }
    object.members.push_back({std::move(key), std::move(value)});
  }

  std::string_view text_;
  std::size_t pos_ = 0;
};

}  // namespace

std::expected<Node, std::string> DecodeFile(std::string_view bytes) {
  if (bytes.starts_with("\xEF\xBB\xBF")) bytes.remove_prefix(3);
  const std::string text = StripComments(bytes);
  return Parser(text).ParseTopObject();
}

void Merge(Node& target, Node source) {
  for (Member& member : source.members) {
    Node* existing = target.FindFold(member.key);
    if (existing == nullptr) {
      target.members.push_back(std::move(member));
    } else if (existing->is_object() && member.value.is_object()) {
      Merge(*existing, std::move(member.value));
    } else {
      *existing = std::move(member.value);
    }
  }
}

}  // namespace kestru::config
