#include "platform/wait_set.hpp"

#include <utility>
#include <vector>

namespace platform::detail {

ParkedNode::~ParkedNode() {
  if (list_) list_->remove(*this);
}

void ParkedList::add(const std::shared_ptr<ParkedList>& list, ParkedNode& node) {
  std::lock_guard lock(list->mu_);
  if (list->closed_) return;
  node.list_ = list;
  node.next_ = list->first_;
  if (list->first_) list->first_->prev_ = &node;
  list->first_ = &node;
  node.linked_ = true;
}

void ParkedList::remove(ParkedNode& node) {
  std::lock_guard lock(mu_);
  if (!node.linked_) return;
  if (node.prev_) {
    node.prev_->next_ = node.next_;
  } else {
    first_ = node.next_;
  }
  if (node.next_) node.next_->prev_ = node.prev_;
  node.prev_ = node.next_ = nullptr;
  node.linked_ = false;
}

void ParkedList::abandon_all() {
  std::vector<std::shared_ptr<ParkedNode>> parked;
  {
    std::lock_guard lock(mu_);
    closed_ = true;
    for (ParkedNode* node = std::exchange(first_, nullptr); node != nullptr;) {
      ParkedNode* next = std::exchange(node->next_, nullptr);
      node->prev_ = nullptr;
      node->linked_ = false;
      // A node whose last owner is gone is being destroyed on another thread, waiting
      // for this lock to unlink itself; it finds itself unlinked.
      if (auto alive = node->weak_from_this().lock()) parked.push_back(std::move(alive));
      node = next;
    }
  }
  // Without the list's lock: an abandoned task's frame may hold other parked operations
  // of this loop, whose nodes leave the list as they go.
  for (auto& node : parked) node->abandon();
}

ParkedOps::ParkedOps(net::execution_context& ctx)
    : net::execution_context::service(ctx), list_(std::make_shared<ParkedList>()) {}

void ParkedOps::shutdown() { list_->abandon_all(); }

}  // namespace platform::detail
