/*
 * Keeps values in an immutable linked list, newest first, whose nodes a derived context shares
 * with its parent.
 */
#include "lookup/context.h"

namespace lookup {

Context Context::WithValue(std::string key, std::any value) const {
  Context child = *this;
  child.values_ = std::make_shared<const Node>(Node{std::move(key), std::move(value), values_});
  return child;
}

const std::any* Context::Value(std::string_view key) const {
  for (const Node* node = values_.get(); node != nullptr; node = node->parent.get()) {
    // The pointer stays valid only while some context still holds this node.
    if (node->key == key) return &node->value;
  }
  return nullptr;
}

}  // namespace lookup
