// Intrusive circular lists.
#include "common/containers/link.h"

#include "common/runtime/ml_assertion.h"

namespace {

// Exchanges the predecessors of two nodes: joins two rings or splits one.
void splice(link *a, link *b) {
    // Both predecessors are saved first because the writes below overwrite them. With rings a, a1,
    // a2 and b, b1, ap is a2 and bp is b1, so a2 leads to b and b1 leads back to a: one ring a,
    // a1, a2, b, b1. Running it again on a and b finds b1 and a2 as predecessors and restores the
    // two rings.
    link *ap = a->prev, *bp = b->prev;
    ap->next = b;
    b->prev = ap;
    bp->next = a;
    a->prev = bp;
}

}  // namespace

void link_init(link *node) { node->next = node->prev = node; }

void link_insert_before(link *reference, link *node) {
    node->next = reference;
    node->prev = reference->prev;
    // Must run while reference->prev still names the old neighbour; the next line replaces it.
    reference->prev->next = node;
    reference->prev = node;
}

void link_insert_after(link *reference, link *node) {
    node->prev = reference;
    node->next = reference->next;
    reference->next->prev = node;
    reference->next = node;
}

void link_remove(link *node) {
    node->prev->next = node->next;
    node->next->prev = node->prev;
}

void link_move_before(link *reference, link *node) {
    // The node must already be in a ring and must differ from the reference, whose links are read
    // after the removal.
    link_remove(node);
    link_insert_before(reference, node);
}

link *link_remove_first(link *head) {
    if (link_is_empty(head)) return nullptr;
    link *node = head->next;
    link_remove(node);
    return node;
}

link *link_remove_last(link *head) {
    if (link_is_empty(head)) return nullptr;
    link *node = head->prev;
    link_remove(node);
    return node;
}

link *link_next(const link *head, const link *node) {
    // Passing the head itself as the node yields the first element, or null for an empty list, so
    // a walk can start there.
    return node->next == head ? nullptr : node->next;
}

link *link_prev(const link *head, const link *node) {
    return node->prev == head ? nullptr : node->prev;
}

bool link_is_empty(const link *head) { return head->next == head; }

uint64_t link_count(const link *node) {
    // Starts at one for the node itself, so counting from a head gives the elements plus one.
    uint64_t n = 1;
    for (const link *p = node->next; p != node; p = p->next) ++n;
    return n;
}

bool link_is_reachable(const link *from, const link *to) {
    const link *p = from;
    do {
        if (p == to) return true;
        p = p->next;
    } while (p != from);
    return false;
}

// Joining needs a and b in different rings and splitting needs them in the same one; the pointer
// exchange is identical.
void link_join(link *a, link *b) { splice(a, b); }
void link_split(link *a, link *b) { splice(a, b); }

void link_check(const link *node) {
    bool next_ok = node->next->prev == node, prev_ok = node->prev->next == node;
    if (!next_ok && !prev_ok)
        ML_FAIL("Bad previous and next pointers.");
    else if (!next_ok)
        ML_FAIL("Bad next pointer (previous is OK).");
    else if (!prev_ok)
        ML_FAIL("Bad previous pointer (next is OK).");
}

void link_check_ring(const link *node) {
    const link *p = node;
    do {
        link_check(p);
        p = p->next;
    } while (p != node);
}
