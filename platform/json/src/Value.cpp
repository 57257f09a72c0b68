#include "json/Value.hpp"

namespace json {

const char* type_name(std::size_t index) noexcept {
  switch (index) {
    case traits<Undefined>::index: return traits<Undefined>::name;
    case traits<Null>::index: return traits<Null>::name;
    case traits<bool>::index: return traits<bool>::name;
    case traits<double>::index: return traits<double>::name;
    case traits<std::string>::index: return traits<std::string>::name;
    case traits<Array>::index: return traits<Array>::name;
    case traits<Object>::index: return traits<Object>::name;
    case traits<float>::index: return traits<float>::name;
    default: return "unknown";
  }
}

namespace detail {
void throw_invalid_conversion(std::size_t held, std::size_t wanted) {
  throw std::runtime_error(std::string("invalid conversion: ") + type_name(held) + " to " +
                           type_name(wanted));
}
}  // namespace detail

namespace {

bool is_nonempty_container(const Value& v) noexcept {
  if (const Array* a = v.get_if<Array>()) return !a->empty();
  if (const Object* o = v.get_if<Object>()) return !o->empty();
  return false;
}

bool has_nested_container(const Value& v) noexcept {
  if (const Array* a = v.get_if<Array>()) {
    for (const Value& e : *a)
      if (is_nonempty_container(e)) return true;
  } else if (const Object* o = v.get_if<Object>()) {
    for (const auto& m : *o)
      if (is_nonempty_container(m.second)) return true;
  }
  return false;
}

}  // namespace

Value::Value(std::string s) : index_(4) { payload_.string = new std::string(std::move(s)); }
Value::Value(std::string_view s) : index_(4) { payload_.string = new std::string(s); }
Value::Value(const char* s) : Value(std::string_view(s)) {}
Value::Value(Array a) : index_(5) { payload_.array = new Array(std::move(a)); }
Value::Value(Object o) : index_(6) { payload_.object = new Object(std::move(o)); }

// Copies without recursion: a container's scalar, string and empty members
// are copied at once, and each non-empty container member is left as an
// Undefined placeholder and queued. Placeholders stay put because an array
// is reserved to its final size before any element is added and map nodes
// never move.
Value::Value(const Value& other) : Value() {
  struct Job {
    const Value* from;
    Value* to;
  };
  std::vector<Job> jobs;
  Job job{&other, this};
  for (;;) {
    const Value& from = *job.from;
    Value& to = *job.to;
    switch (from.index_) {
      case 4:
        to.payload_.string = new std::string(*from.payload_.string);
        to.index_ = 4;
        break;
      case 5: {
        to.payload_.array = new Array();
        to.index_ = 5;
        Array& dst = *to.payload_.array;
        dst.reserve(from.payload_.array->size());
        for (const Value& e : *from.payload_.array) {
          if (is_nonempty_container(e)) {
            dst.emplace_back();
            jobs.push_back({&e, &dst.back()});
          } else {
            dst.push_back(e);
          }
        }
        break;
      }
      case 6: {
        to.payload_.object = new Object();
        to.index_ = 6;
        Object& dst = *to.payload_.object;
        for (const auto& [key, e] : *from.payload_.object) {
          if (is_nonempty_container(e)) {
            auto it = dst.emplace_hint(dst.end(), key, Value());
            jobs.push_back({&e, &it->second});
          } else {
            dst.emplace_hint(dst.end(), key, e);
          }
        }
        break;
      }
      default:
        to.payload_ = from.payload_;
        to.index_ = from.index_;
        break;
    }
    if (jobs.empty()) break;
    job = jobs.back();
    jobs.pop_back();
  }
}

Value& Value::operator=(const Value& other) {
  Value copy(other);
  swap(copy);
  return *this;
}

// Destroys without recursion: nested non-empty containers are moved onto a
// heap list and each is destroyed once its own nested containers have been
// moved out, so no destructor call goes more than one level deep. Should
// that list fail to grow (memory exhausted), the rest is destroyed
// recursively, which is then the best left to do.
void Value::release() noexcept {
  if (index_ == 4) {
    delete payload_.string;
  } else if (has_nested_container(*this)) {
    try {
      std::vector<Value> pending;
      pending.push_back(std::move(*this));
      while (!pending.empty()) {
        Value v = std::move(pending.back());
        pending.pop_back();
        if (Array* a = v.get_if<Array>()) {
          for (Value& e : *a)
            if (is_nonempty_container(e)) pending.push_back(std::move(e));
        } else if (Object* o = v.get_if<Object>()) {
          for (auto& m : *o)
            if (is_nonempty_container(m.second)) pending.push_back(std::move(m.second));
        }
      }
    } catch (...) {
    }
    if (index_ == 5) delete payload_.array;
    else if (index_ == 6) delete payload_.object;
  } else if (index_ == 5) {
    delete payload_.array;
  } else if (index_ == 6) {
    delete payload_.object;
  }
  index_ = 0;
  payload_.pointer = nullptr;
}

Value* Value::find(std::string_view key) {
  Object& o = get<Object>();
  auto it = o.find(key);
  return it == o.end() ? nullptr : &it->second;
}

const Value* Value::find(std::string_view key) const {
  return const_cast<Value*>(this)->find(key);
}

// Compares without recursion: members that are not non-empty containers are
// compared at once, and pairs of non-empty containers are queued.
bool operator==(const Value& a, const Value& b) {
  // 0: unequal, 1: equal, 2: both are containers of equal size to descend.
  auto shallow = [](const Value& x, const Value& y) noexcept -> int {
    if (x.index_ != y.index_) return 0;
    switch (x.index_) {
      case 2: return x.payload_.boolean == y.payload_.boolean;
      case 3: return x.payload_.number == y.payload_.number;
      case 7: return x.payload_.single == y.payload_.single;
      case 4: return *x.payload_.string == *y.payload_.string;
      case 5: return x.payload_.array->size() == y.payload_.array->size() ? 2 : 0;
      case 6: return x.payload_.object->size() == y.payload_.object->size() ? 2 : 0;
      default: return 1;
    }
  };
  std::vector<std::pair<const Value*, const Value*>> pending;
  int first = shallow(a, b);
  if (first != 2) return first == 1;
  pending.emplace_back(&a, &b);
  while (!pending.empty()) {
    const auto [x, y] = pending.back();
    pending.pop_back();
    auto step = [&](const Value& p, const Value& q) {
      const int r = shallow(p, q);
      if (r == 2) pending.emplace_back(&p, &q);
      return r != 0;
    };
    if (x->index_ == 5) {
      const Array& p = *x->payload_.array;
      const Array& q = *y->payload_.array;
      for (std::size_t i = 0; i < p.size(); ++i)
        if (!step(p[i], q[i])) return false;
    } else {
      const Object& p = *x->payload_.object;
      const Object& q = *y->payload_.object;
      for (auto i = p.begin(), j = q.begin(); i != p.end(); ++i, ++j)
        if (i->first != j->first || !step(i->second, j->second)) return false;
    }
  }
  return true;
}

}  // namespace json
