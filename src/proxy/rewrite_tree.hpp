#pragma once
// The walk that writes a parsed request body in its pinned, canonical form: compact, object
// members in ascending byte order of their decoded names at every level, the last of equal
// names winning; at the top level the session's model in place of every member that could
// be read as "model" and, when the model lacks thinking, without any that could be read as
// "thinking". The walk keeps its own stack, so nesting costs heap memory, never call stack.
//
// `Doc` is a parsed document (simdjson's, or the lenient reader's) that provides:
//   Value, Cursor (default-constructible), kind(Value) -> Kind,
//   members(Value object, add) calling add(std::string_view name, Value value) in order,
//   items(Value array) -> Cursor, next(Cursor&, Value&) -> bool,
//   write_name(Output&, std::string_view name, Value value), write_scalar(Output&, Value).
#include <algorithm>
#include <cstdint>
#include <string_view>
#include <utility>
#include <vector>

#include "proxy/rewrite_output.hpp"

namespace reraduz::proxy::detail {

enum class Kind { object, array, scalar };

template <class Doc>
class TreeWriter {
 public:
  using Value = typename Doc::Value;

  TreeWriter(const Doc& doc, Output& out, std::string_view model)
      : doc_(doc), out_(out), model_(model) {}

  void document(Value top, bool supports_thinking) {
    const std::size_t base = members_.size();
    std::uint32_t index = 0;
    doc_.members(top, [&](std::string_view name, Value value) {
      if (!reads_as(name, "model") && (supports_thinking || !reads_as(name, "thinking"))) {
        members_.push_back(Member{name, value, index++, false});
      }
    });
    members_.push_back(Member{"model", Value{}, index, true});
    open_object(base);
    while (!frames_.empty()) {
      if (frames_.back().object) {
        step_object();
      } else {
        step_array();
      }
    }
  }

 private:
  struct Member {
    std::string_view name;
    Value value;
    std::uint32_t index;  // position in the object, so that the last of equal names wins
    bool is_model;        // the session's model
  };

  struct Frame {
    typename Doc::Cursor items;  // an array's next item
    std::uint32_t base = 0;      // an object's first member in members_
    std::uint32_t next = 0;      // an object's next member to write
    bool object = false;
    bool first = true;
  };

  // Sorts the members pushed from `base` on and opens the object they belong to.
  void open_object(std::size_t base) {
    auto first = members_.begin() + static_cast<std::ptrdiff_t>(base);
    auto by_name = [](const Member& a, const Member& b) {
      if (const int c = a.name.compare(b.name); c != 0) {
        return c < 0;
      }
      return a.index < b.index;
    };
    if (!std::is_sorted(first, members_.end(), by_name)) {
      std::sort(first, members_.end(), by_name);
    }
    out_.put('{');
    Frame frame;
    frame.base = frame.next = static_cast<std::uint32_t>(base);
    frame.object = true;
    frames_.push_back(frame);
  }

  // Writes the next member of the object on top, or closes it.
  void step_object() {
    Frame& frame = frames_.back();
    if (frame.next == members_.size()) {
      out_.put('}');
      members_.resize(frame.base);
      frames_.pop_back();
      return;
    }
    const Member m = members_[frame.next++];
    if (frame.next < members_.size() && members_[frame.next].name == m.name) {
      return;  // a later member of the same name wins
    }
    if (!std::exchange(frame.first, false)) {
      out_.put(',');
    }
    if (m.is_model) {
      write_string(out_, m.name);
      out_.put(':');
      write_string(out_, model_);
      return;
    }
    doc_.write_name(out_, m.name, m.value);
    out_.put(':');
    value(m.value);  // may push a frame: `frame` is not used past this point
  }

  // Writes the next item of the array on top, or closes it.
  void step_array() {
    Frame& frame = frames_.back();
    Value item{};
    if (!doc_.next(frame.items, item)) {
      out_.put(']');
      frames_.pop_back();
      return;
    }
    if (!std::exchange(frame.first, false)) {
      out_.put(',');
    }
    value(item);
  }

  void value(Value v) {
    switch (doc_.kind(v)) {
      case Kind::object: {
        const std::size_t base = members_.size();
        std::uint32_t index = 0;
        doc_.members(v, [&](std::string_view name, Value value) {
          members_.push_back(Member{name, value, index++, false});
        });
        open_object(base);
        break;
      }
      case Kind::array: {
        out_.put('[');
        Frame frame;
        frame.items = doc_.items(v);
        frames_.push_back(frame);
        break;
      }
      case Kind::scalar:
        doc_.write_scalar(out_, v);
        break;
    }
  }

  const Doc& doc_;
  Output& out_;
  std::string_view model_;
  std::vector<Member> members_;
  std::vector<Frame> frames_;
};

}  // namespace reraduz::proxy::detail
