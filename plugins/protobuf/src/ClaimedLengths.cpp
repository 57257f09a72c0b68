#include "orv/plugins/protobuf/detail/ClaimedLengths.hpp"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/io/coded_stream.h>

namespace orv::plugins::protobuf::detail {
namespace {

using google::protobuf::Descriptor;
using google::protobuf::io::CodedInputStream;
// The runtime's nesting limit for messages and groups.
constexpr int nesting_limit = 100;

// The message type of field `number` of `type` (an extension included), or
// null when `type` is null or the field is not a message. Answers are
// remembered, since a body repeats the same few fields many times.
class MessageFieldTypes {
 public:
  const Descriptor* of(const Descriptor* type, std::uint32_t number) {
    if (type == nullptr) return nullptr;
    Entry& entry = entries_[(reinterpret_cast<std::uintptr_t>(type) / alignof(Descriptor) * 31 +
                             number) %
                            entry_count];
    if (entry.type != type || entry.number != number) {
      const auto* field = field_of(type, number);
      entry = {type, number,
               field != nullptr && field->type() == google::protobuf::FieldDescriptor::TYPE_MESSAGE
                   ? field->message_type()
                   : nullptr};
    }
    return entry.message_type;
  }

  // The field (or extension) `number` of `type`; null when `type` is null
  // or has no such field.
  static const google::protobuf::FieldDescriptor* field_of(const Descriptor* type, std::uint32_t number) {
    if (type == nullptr || number > static_cast<std::uint32_t>(std::numeric_limits<int>::max())) return nullptr;
    const int n = static_cast<int>(number);
    const auto* field = type->FindFieldByNumber(n);
    if (field == nullptr && type->IsExtensionNumber(n)) {
      field = type->file()->pool()->FindExtensionByNumber(type, n);
    }
    return field;
  }

 private:

  struct Entry {
    const Descriptor* type = nullptr;
    std::uint32_t number = 0;
    const Descriptor* message_type = nullptr;
  };
  static constexpr std::size_t entry_count = 64;
  Entry entries_[entry_count];
};

// The state of one walk of a body's lengths: the message types met, and
// where the walk found the body malformed.
struct LengthWalk {
  MessageFieldTypes types;
  // The names of the enclosing fields, outermost first (the descriptors'
  // own); the usual nesting needs no storage of its own.
  boost::container::small_vector<std::string_view, 8> fields;
  std::string problem;  // empty until the walk fails

  // Records the first failure: `what` about field `number` of `type` (0:
  // no field) at byte `at`. Returns false, for the walk to return.
  bool fail(const Descriptor* type, std::uint32_t number, std::int64_t at, const std::string& what) {
    if (!problem.empty()) return false;
    problem = "malformed at byte " + std::to_string(at);
    std::string path;
    for (const std::string_view name : fields) {
      if (!path.empty()) path += '.';
      path += name;
    }
    if (number != 0) {
      const auto* field = MessageFieldTypes::field_of(type, number);
      path += (path.empty() ? "" : ".") + (field != nullptr ? field->name() : "field " + std::to_string(number));
    }
    if (!path.empty()) problem += ", in " + path;
    if (type != nullptr) problem += " (in a " + type->name() + ")";
    problem += ": " + what;
    return false;
  }
};

// Walks the fields of a message of `type` (null: unknown content) from the
// current position of `in` to the position `end`, or to the end tag of
// group `group` when it is not 0, and checks that every length-delimited
// field fits in what encloses it. The runtime's parser checks a nested
// message's length only when the message ends, and reserves memory for a
// string by the length it claims, so claims larger than the body must not
// reach it.
// Returns false for a claim past its enclosure and for anything the parser
// refuses as well (bad tags and wire types, truncated values, nesting past
// its limit), with the first failure described in walk.problem; true does
// not mean that the message parses.
bool lengths_fit(CodedInputStream& in, std::int64_t end, const Descriptor* type, int depth,
                 std::uint32_t group, LengthWalk& walk) {
  while (in.CurrentPosition() < end) {
    const std::int64_t at = in.CurrentPosition();
    const std::uint32_t tag = in.ReadTag();
    const std::uint32_t number = tag >> 3;
    if (number == 0) return walk.fail(type, 0, at, "a field tag is cut off or is 0");
    switch (tag & 7) {
      case 0: {  // varint
        std::uint64_t value = 0;
        if (!in.ReadVarint64(&value)) return walk.fail(type, number, at, "its number is cut off");
        break;
      }
      case 1:  // fixed64
        if (!in.Skip(8)) return walk.fail(type, number, at, "its 8-byte value is cut off");
        break;
      case 5:  // fixed32
        if (!in.Skip(4)) return walk.fail(type, number, at, "its 4-byte value is cut off");
        break;
      case 2: {  // length-delimited
        std::uint64_t length = 0;
        if (!in.ReadVarint64(&length)) return walk.fail(type, number, at, "its length is cut off");
        const std::int64_t here = in.CurrentPosition();
        if (here > end || length > static_cast<std::uint64_t>(end - here)) {
          return walk.fail(type, number, at,
                           "it claims " + std::to_string(length) + " bytes where " +
                               std::to_string(here > end ? 0 : end - here) + " remain");
        }
        const Descriptor* nested = walk.types.of(type, number);
        if (nested == nullptr) {
          if (!in.Skip(static_cast<int>(length))) return walk.fail(type, number, at, "its bytes are cut off");
        } else if (depth >= nesting_limit) {
          return walk.fail(type, number, at, "messages nest more than 100 deep");
        } else {
          walk.fields.push_back(MessageFieldTypes::field_of(type, number)->name());
          if (!lengths_fit(in, here + static_cast<std::int64_t>(length), nested, depth + 1, 0, walk)) return false;
          walk.fields.pop_back();
        }
        break;
      }
      case 3:  // start of a group, which the parser keeps as unknown fields
        if (depth >= nesting_limit) return walk.fail(type, number, at, "groups nest more than 100 deep");
        if (!lengths_fit(in, end, nullptr, depth + 1, number, walk)) return false;
        break;
      case 4:  // end of a group
        if (number == group && in.CurrentPosition() <= end) return true;
        return walk.fail(type, number, at, "a group ends that did not begin here");
      default:
        return walk.fail(type, number, at, "its wire type " + std::to_string(tag & 7) + " does not exist");
    }
  }
  if (group != 0) return walk.fail(type, group, in.CurrentPosition(), "the group does not end");
  if (in.CurrentPosition() != end) {
    return walk.fail(type, 0, in.CurrentPosition(), "the last field runs past the end of its message");
  }
  return true;
}

}  // namespace

bool body_lengths_fit(const Runs& runs, std::int64_t total, const Descriptor* type, std::string& problem) {
  RunsInputStream body(runs);
  CodedInputStream in(&body);
  in.SetTotalBytesLimit(static_cast<int>(total_bytes_limit));
  LengthWalk walk;
  const bool fit = lengths_fit(in, total, type, 0, 0, walk);
  problem = std::move(walk.problem);
  return fit;
}

}  // namespace orv::plugins::protobuf::detail
