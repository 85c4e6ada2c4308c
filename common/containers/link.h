// Intrusive circular doubly linked lists. A node of two pointers is
// embedded in the caller's records; a node of the same shape serves as the
// list head, and an empty list is a head whose next and previous point at
// itself. The list owns nothing. The declarations name the type as
// 'struct link' so that they stand beside the system's link() function. No locking: owners serialise access.
#pragma once

#include <stdint.h>

struct link {
    link *next;
    link *prev;
};

// A ring of one; also an empty head.
void link_init(struct link *node);
// Before the head = at the tail; after the head = at the front.
void link_insert_before(struct link *reference, struct link *node);
void link_insert_after(struct link *reference, struct link *node);
// Unlinks the node; its own pointers keep their old values.
void link_remove(struct link *node);
void link_move_before(struct link *reference, struct link *node);
// NULL when the list is empty.
struct link *link_remove_first(struct link *head);
struct link *link_remove_last(struct link *head);
// NULL when the neighbour is the head.
struct link *link_next(const struct link *head, const struct link *node);
struct link *link_prev(const struct link *head, const struct link *node);
bool link_is_empty(const struct link *head);
// Nodes in the ring, the node itself included.
uint64_t link_count(const struct link *node);
bool link_is_reachable(const struct link *from, const struct link *to);
// Splices b's ring after a's ring; link_split(a, b) undoes it, cutting one
// ring into [a .. before b] and [b .. before a].
void link_join(struct link *a, struct link *b);
void link_split(struct link *a, struct link *b);
void link_check(const struct link *node);
void link_check_ring(const struct link *node);
