// A doubly linked list threaded through its elements, so that adding and removing allocates
// nothing (the event loop's waiting list is changed from interrupts). A node's link is all null
// while it is on no list.
#pragma once

namespace teko::sync {

template <typename T>
struct ListLink {
    T* prev;
    T* next;
};

template <typename T, ListLink<T> T::*Link>
class IntrusiveList {
  public:
    bool empty() const { return head_ == nullptr; }
    T* front() const { return head_; }
    T* back() const { return tail_; }
    static T* next(T* node) { return (node->*Link).next; }
    static T* prev(T* node) { return (node->*Link).prev; }

    bool contains(T* node) const {
        const ListLink<T>& link = node->*Link;
        return link.prev != nullptr || link.next != nullptr || head_ == node;
    }

    void push_back(T* node) { insert_after(tail_, node); }

    // Inserts after `position`, or at the front when `position` is null.
    void insert_after(T* position, T* node) {
        ListLink<T>& link = node->*Link;
        link.prev = position;
        link.next = position != nullptr ? (position->*Link).next : head_;
        if (link.next != nullptr) {
            (link.next->*Link).prev = node;
        } else {
            tail_ = node;
        }
        if (position != nullptr) {
            (position->*Link).next = node;
        } else {
            head_ = node;
        }
    }

    void remove(T* node) {
        ListLink<T>& link = node->*Link;
        if (link.prev != nullptr) {
            (link.prev->*Link).next = link.next;
        } else {
            head_ = link.next;
        }
        if (link.next != nullptr) {
            (link.next->*Link).prev = link.prev;
        } else {
            tail_ = link.prev;
        }
        link.prev = nullptr;
        link.next = nullptr;
    }

    T* pop_front() {
        T* node = head_;
        if (node != nullptr) {
            remove(node);
        }
        return node;
    }

  private:
    T* head_ = nullptr;
    T* tail_ = nullptr;
};

}  // namespace teko::sync
