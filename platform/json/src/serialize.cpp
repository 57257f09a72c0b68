#include "json/serialize.hpp"

#include <charconv>
#include <cmath>
#include <vector>

namespace json {
namespace {

void write_string(std::string_view s, std::string& out) {
  static constexpr char hex[] = "0123456789abcdef";
  out += '"';
  const char* run = s.data();
  const char* const end = s.data() + s.size();
  for (const char* p = run; p != end; ++p) {
    const unsigned char c = static_cast<unsigned char>(*p);
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    out.append(run, p);
    run = p + 1;
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default: {
        const char u[] = {'\\', 'u', '0', '0', hex[c >> 4], hex[c & 15]};
        out.append(u, sizeof u);
      }
    }
  }
  out.append(run, end);
  out += '"';
}

template <class F>
void write_number(F x, std::string& out) {
  if (!std::isfinite(x)) {
    out += "null";
    return;
  }
  char buffer[32];
  const auto r = std::to_chars(buffer, buffer + sizeof buffer, x);
  out.append(buffer, r.ptr);
}

struct Frame {
  const Array* array;  // nullptr for an object
  std::size_t next;
  Object::const_iterator member;
  Object::const_iterator members_end;
};

}  // namespace

void serialize(const Value& value, std::string& out) {
  std::vector<Frame> stack;
  const Value* current = &value;
  for (;;) {
    switch (current->index()) {
      case traits<bool>::index: out += current->as_bool() ? "true" : "false"; break;
      case traits<double>::index: write_number(current->as_double(), out); break;
      case traits<float>::index: write_number(current->as_float(), out); break;
      case traits<std::string>::index: write_string(current->as_string(), out); break;
      case traits<Array>::index: {
        const Array& a = current->as_array();
        if (a.empty()) {
          out += "[]";
          break;
        }
        out += '[';
        stack.push_back({&a, 1, {}, {}});
        current = &a.front();
        continue;
      }
      case traits<Object>::index: {
        const Object& o = current->as_object();
        if (o.empty()) {
          out += "{}";
          break;
        }
        out += '{';
        auto first = o.begin();
        write_string(first->first, out);
        out += ':';
        stack.push_back({nullptr, 0, std::next(first), o.end()});
        current = &first->second;
        continue;
      }
      default: out += "null"; break;  // Null and Undefined
    }
    // `current` is written: move on to the next member of the innermost
    // unfinished container, closing the finished ones.
    for (;;) {
      if (stack.empty()) return;
      Frame& f = stack.back();
      if (f.array) {
        if (f.next < f.array->size()) {
          out += ',';
          current = &(*f.array)[f.next++];
          break;
        }
        out += ']';
      } else {
        if (f.member != f.members_end) {
          out += ',';
          write_string(f.member->first, out);
          out += ':';
          current = &f.member->second;
          ++f.member;
          break;
        }
        out += '}';
      }
      stack.pop_back();
    }
  }
}

std::string serialize(const Value& value) {
  std::string out;
  serialize(value, out);
  return out;
}

}  // namespace json
