// The one JSON reader: a cursor over a text. Most code wants `json::decode` of json.h instead.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace parlivox::json {

inline constexpr int kMaxDepth = 1000;

enum class Type { null, boolean, number, string, array, object, invalid };

enum class UnknownMembers { refuse, ignore };

// Each operation consumes one value and says whether it was there and well-formed. After a failure the reader is spent.
class Reader {
 public:
  explicit Reader(std::string_view text, UnknownMembers unknown = UnknownMembers::refuse)
      : text_(text), unknown_(unknown) {}

  // The type that the next value begins as.
  Type peek();

  // Whether only white space is left.
  bool atEnd();

  bool null();
  bool boolean(bool& out);

  // The literal as it was written.
  bool number(std::string_view& out);

  // Resolves escapes. Invalid UTF-8 and unpaired surrogates become U+FFFD, and `replacements()` counts them.
  bool string(std::string& out);

  // How many characters have become U+FFFD so far, in strings and keys alike.
  size_t replacements() const { return replacements_; }

  // The source text of a value of any type.
  bool raw(std::string_view& out);

  // Passes over the value of a member that the caller does not know, if that is allowed.
  bool unknownMember() { return unknown_ == UnknownMembers::ignore && skip(); }

  // Calls `element()`, which must consume one value, for each element.
  template <class Element>
  bool array(Element element) {
    return sequence('[', ']', element);
  }

  // Calls `member(key)`, which must consume one value, for each member in the order written.
  template <class Member>
  bool object(Member member) {
    std::string key;
    return sequence('{', '}', [&] { return string(key) && accept(':') && member(std::as_const(key)); });
  }

 private:
  template <class Item>
  bool sequence(char open, char close, Item item) {
    if (!accept(open) || ++depth_ > kMaxDepth) return false;
    if (!accept(close)) {
      do {
        if (!item()) return false;
      } while (accept(','));
      if (!accept(close)) return false;
    }
    --depth_;
    return true;
  }

  bool skip();
  void skipSpace();
  bool accept(char token);
  bool take(std::string_view exact);
  bool digits();
  bool escape(std::string& out);
  std::optional<char32_t> codeUnit();
  char32_t completeSurrogate(char32_t first);

  std::string_view text_;
  size_t at_ = 0;
  int depth_ = 0;
  size_t replacements_ = 0;
  UnknownMembers unknown_;
};

}  // namespace parlivox::json
