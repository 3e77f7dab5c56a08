/*
 * Turns a declared member position into a JSON value, by name in an object and by index in an
 * array. The value and shape are kept as pointers, so both must outlive the form.
 */
#include "base/record_form.h"

#include <algorithm>

#include <fmt/format.h>

namespace quarro {

std::expected<RecordForm, std::string> RecordForm::of(const nlohmann::json& value, const RecordShape& shape) {
  // Array length is not judged here; at() and finish() do that.
  if (value.is_array()) return RecordForm(value, shape);
  QUARRO_TRY(RecordReader::of(value, fmt::format("struct {}", shape.name)));
  return RecordForm(value, shape);
}

std::expected<const nlohmann::json*, std::string> RecordForm::at(std::size_t index) const {
  if (value_->is_object()) {
    auto member = value_->find(shape_->members[index]);
    return member == value_->end() ? nullptr : &*member;
  }
  // With needed positions {0, 2} and a one-value array, at(1) gives nullptr but at(2) fails with
  // "invalid length 2". The binary search relies on ascending order.
  if (index < value_->size()) return &(*value_)[index];
  // The array ended early: a position that may be left off reads as absent.
  if (std::binary_search(shape_->positional_needed.begin(), shape_->positional_needed.end(), index))
    return std::unexpected(fmt::format("invalid length {}, expected struct {} with {} elements", index, shape_->name,
                                       shape_->members.size()));
  return nullptr;
}

std::expected<void, std::string> RecordForm::finish() const {
  if (value_->is_array() && value_->size() > shape_->members.size())
    return std::unexpected(fmt::format("invalid length {}, expected fewer elements in array", value_->size()));
  return {};
}

std::string RecordForm::missing(std::size_t index) const {
  return fmt::format("missing field `{}`", shape_->members[index]);
}

}  // namespace quarro
