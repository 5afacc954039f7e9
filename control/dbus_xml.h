// Introspection XML made at compile time from an interface's rows, so that a
// method or property is declared once, next to its handler:
//
//   constexpr auto kXml = dbus_xml::render([](auto &xml) {
//     xml.open_interface("com.example.Thing");
//     for (const auto &row : kMethods) xml.method(row.name, row.args);
//     xml.close_interface();
//   });
//
// kXml.data() is then the NUL-terminated text for g_dbus_node_info_new_for_xml.
// A name or type that would need escaping in an attribute does not compile.
#pragma once

#include <array>
#include <cstddef>
#include <string_view>

namespace dbus_xml {

enum class Direction { in, out };

struct Arg {
  const char *type = nullptr;  // null: no argument (the unused tail of Args)
  const char *name = nullptr;
  Direction direction = Direction::in;
};

inline constexpr size_t kMaxArgs = 4;
using Args = std::array<Arg, kMaxArgs>;  // in declaration order, then empty

constexpr Arg in(const char *type, const char *name) { return {type, name, Direction::in}; }
constexpr Arg out(const char *type, const char *name) { return {type, name, Direction::out}; }

// The text is built twice through the same steps: once to size it, once to
// write it.
struct Counter {
  size_t size = 0;
  constexpr void put(std::string_view text) { size += text.size(); }
};

struct Writer {
  char *at;
  constexpr void put(std::string_view text) {
    for (char c : text) *at++ = c;
  }
};

template <typename Sink>
class Text {
 public:
  constexpr explicit Text(Sink sink) : sink_(sink) {}

  constexpr void open_node() { sink_.put("<node>\n"); }
  constexpr void close_node() { sink_.put("</node>\n"); }

  constexpr void open_interface(std::string_view name) {
    sink_.put("  <interface");
    attribute("name", name);
    sink_.put(">\n");
  }
  constexpr void close_interface() { sink_.put("  </interface>\n"); }

  constexpr void method(std::string_view name, const Args &args) {
    sink_.put("    <method");
    attribute("name", name);
    if (args[0].type == nullptr) {
      sink_.put("/>\n");
      return;
    }
    sink_.put(">\n");
    bool ended = false;
    for (const Arg &arg : args) {
      if (arg.type == nullptr) {
        ended = true;
        continue;
      }
      // An argument after an empty slot would be silently dropped by a reader.
      if (ended) throw "an argument after the end of the list";
      sink_.put("      <arg");
      attribute("type", arg.type);
      attribute("name", arg.name);
      attribute("direction", arg.direction == Direction::in ? "in" : "out");
      sink_.put("/>\n");
    }
    sink_.put("    </method>\n");
  }

  constexpr void read_only_property(std::string_view name, std::string_view type) {
    sink_.put("    <property");
    attribute("name", name);
    attribute("type", type);
    attribute("access", "read");
    sink_.put("/>\n");
  }

  constexpr const Sink &sink() const { return sink_; }

 private:
  constexpr void attribute(std::string_view key, std::string_view value) {
    if (value.empty()) throw "an empty name or type";
    for (char c : value) {
      if (c == '"' || c == '<' || c == '>' || c == '&' || c == '\'') {
        throw "a character that needs escaping";
      }
    }
    sink_.put(" ");
    sink_.put(key);
    sink_.put("=\"");
    sink_.put(value);
    sink_.put("\"");
  }

  Sink sink_;
};

// Build: a lambda without captures, called with a Text to fill between
// <node> and </node>.
template <typename Build>
consteval auto render(Build) {
  constexpr size_t kSize = [] {
    Text<Counter> text{Counter{}};
    text.open_node();
    Build{}(text);
    text.close_node();
    return text.sink().size;
  }();
  std::array<char, kSize + 1> xml{};  // the last stays '\0'
  Text<Writer> text{Writer{xml.data()}};
  text.open_node();
  Build{}(text);
  text.close_node();
  return xml;
}

}  // namespace dbus_xml
