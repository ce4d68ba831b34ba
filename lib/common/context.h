// Request context: an immutable chain of key/value pairs passed through calls.
//
// Keys are addresses of private tag objects, so only the module that owns a key
// can store or read its values. A context is cheap to copy (one shared pointer)
// and safe to share between threads: nothing in it changes after creation.
#pragma once

#include <any>
#include <memory>
#include <utility>

namespace quillon {

class Context {
 public:
  // The empty root context.
  Context() = default;

  // A child of this context that holds value under key.
  Context WithValue(const void* key, std::any value) const {
    Context child;
    child.node_ = std::make_shared<const Node>(Node{node_, key, std::move(value)});
    return child;
  }

  // The nearest value stored under key, or nullptr.
  const std::any* Value(const void* key) const {
    for (const Node* n = node_.get(); n != nullptr; n = n->parent.get()) {
      if (n->key == key) return &n->value;
    }
    return nullptr;
  }

 private:
  struct Node {
    std::shared_ptr<const Node> parent;
    const void* key;
    std::any value;
  };
  std::shared_ptr<const Node> node_;
};

}  // namespace quillon
