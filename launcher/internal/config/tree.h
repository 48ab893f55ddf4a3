#pragma once

// The untyped JSON tree in which the configuration layers are merged. Numbers
// keep their literal text, so no precision is lost before the tree is
// converted into the typed model; objects keep their keys as written and in
// order.

#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace kestru::config {

struct Member;

struct Node {
  enum class Kind { kNull, kBool, kNumber, kString, kArray, kObject };

  Kind kind = Kind::kNull;
  bool boolean = false;
  std::string text;  // a string's value or a number's literal text
  std::vector<Node> items;
  std::vector<Member> members;

  static Node Null();
  static Node Bool(bool value);
  static Node Number(std::string literal);
  static Node String(std::string value);
  static Node Array(std::vector<Node> items);
  // Bodies that build a Node are defined where Member is complete.
  static Node Object();
  static Node Object(std::vector<Member> members);

  bool is_object() const { return kind == Kind::kObject; }
  // The first member whose key equals `key` without regard to letter case.
  Node* FindFold(std::string_view key);

  friend bool operator==(const Node&, const Node&) = default;
};

struct Member {
  std::string key;
  Node value;

  friend bool operator==(const Member&, const Member&) = default;
};

inline Node Node::Null() { return {}; }

// Removes "//" line comments (leaving their line feed) and "/* */" block
// comments outside string literals.
std::string StripComments(std::string_view text);

// Decodes one configuration file: drops a UTF-8 byte-order mark, removes
// comments and reads one JSON value, which must be an object. Text after
// that value is not read.
std::expected<Node, std::string> DecodeFile(std::string_view bytes);

// Merges `source` into `target` (both objects): keys match without regard to
// letter case and keep the case of the first layer that set them; objects
// merge recursively; anything else, lists included, is replaced whole.
void Merge(Node& target, Node source);

}  // namespace kestru::config
