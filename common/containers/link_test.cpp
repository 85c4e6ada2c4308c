// Intrusive lists against std::list under random operations, and joining
// and splitting rings.
#include "common/containers/link.h"

#include <list>
#include <random>
#include <string>
#include <vector>

#include "common/runtime/test_capture.h"

namespace {

using test_capture::messages;

// The id equals the item's index in the test's vector, and linked records whether the node is
// currently in the ring, so that no node is inserted twice or removed while loose.
struct Item {
    int id;
    struct link node;
    bool linked;
};

Item *item_of(struct link *n) {
    // Steps back from the embedded node to its enclosing record, so it must never be given the
    // bare list head.
    return reinterpret_cast<Item *>(reinterpret_cast<char *>(n) - offsetof(Item, node));
}

std::vector<int> forward(const struct link *head) {
    std::vector<int> ids;
    for (struct link *n = link_next(head, head); n != nullptr; n = link_next(head, n)) ids.push_back(item_of(n)->id);
    return ids;
}

std::vector<int> backward(const struct link *head) {
    std::vector<int> ids;
    // Walks the prev pointers from the tail but inserts at the front, so the result reads in list
    // order and can be compared with the same vector as the forward walk.
    for (struct link *n = link_prev(head, head); n != nullptr; n = link_prev(head, n)) ids.insert(ids.begin(), item_of(n)->id);
    return ids;
}

TEST(Links, RandomOperationsAgainstStdList) {
    test_capture::Capture capture;
    std::mt19937 rng(6);
    // The ring holds addresses inside these elements, so the vector must keep its size once nodes
    // are linked.
    std::vector<Item> items(40);
    for (int i = 0; i < 40; ++i) items[i] = Item{i, {}, false};
    struct link head;
    link_init(&head);
    std::list<int> model;
    auto find = [&](int id) {
        for (auto it = model.begin(); it != model.end(); ++it) {
            if (*it == id) return it;
        }
        return model.end();
    };
    for (int step = 0; step < 4000; ++step) {
        Item &x = items[rng() % items.size()];
        Item &ref = items[rng() % items.size()];
        switch (rng() % 6) {
            case 0:
                if (!x.linked) {
                    link_insert_before(&head, &x.node);  // tail
                    model.push_back(x.id);
                    x.linked = true;
                }
                break;
            case 1:
                if (!x.linked) {
                    link_insert_after(&head, &x.node);  // front
                    model.push_front(x.id);
                    x.linked = true;
                }
                break;
            case 2:
                if (!x.linked && ref.linked) {
                    link_insert_after(&ref.node, &x.node);
                    // std::list inserts before the given position, hence the step past ref: with
                    // 3, 5 in the model, placing 7 after 3 gives 3, 7, 5.
                    model.insert(std::next(find(ref.id)), x.id);
                    x.linked = true;
                }
                break;
            case 3:
                if (x.linked) {
                    link_remove(&x.node);
                    model.erase(find(x.id));
                    x.linked = false;
                }
                break;
            case 4:
                // Moving a node before itself is excluded, because the move unlinks the node
                // before reading the reference's links.
                if (x.linked && ref.linked && &x != &ref) {
                    link_move_before(&ref.node, &x.node);
                    model.erase(find(x.id));
                    model.insert(find(ref.id), x.id);
                }
                break;
            case 5: {
                // A random bit picks the end to take from; the choice isn't kept, so the check
                // below accepts an id from either end and the model drops the id that came back.
                struct link *n = rng() % 2 ? link_remove_first(&head) : link_remove_last(&head);
                if (model.empty()) {
                    ASSERT_EQ(n, nullptr);
                } else {
                    int id = item_of(n)->id;
                    ASSERT_TRUE(id == model.front() || id == model.back());
                    model.erase(find(id));
                    items[id].linked = false;
                }
                break;
            }
        }
        std::vector<int> want(model.begin(), model.end());
        // Comparing both directions covers the next and the prev chains separately after every
        // step.
        ASSERT_EQ(forward(&head), want);
        ASSERT_EQ(backward(&head), want);
        // The head is counted too, hence the extra one.
        ASSERT_EQ(link_count(&head), model.size() + 1);
        ASSERT_EQ(link_is_empty(&head), model.empty());
        link_check_ring(&head);
    }
    EXPECT_TRUE(messages().empty());
}

TEST(Links, JoinSplitReachabilityAndChecks) {
    test_capture::Capture capture;
    struct link a[3], b[2];
    link_init(&a[0]);
    // Inserting before a[0], which acts as head, appends at the tail, so the ring reads a[0],
    // a[1], a[2].
    link_insert_before(&a[0], &a[1]);
    link_insert_before(&a[0], &a[2]);
    link_init(&b[0]);
    link_insert_before(&b[0], &b[1]);
    EXPECT_FALSE(link_is_reachable(&a[0], &b[1]));
    // Now a[2] leads to b[0] and b[1] leads back to a[0].
    link_join(&a[0], &b[0]);
    EXPECT_EQ(link_count(&a[0]), 5u);
    // a's ring followed by b's ring.
    std::vector<struct link *> order;
    struct link *p = &a[0];
    do {
        order.push_back(p);
        p = p->next;
    } while (p != &a[0]);
    EXPECT_EQ(order, (std::vector<struct link *>{&a[0], &a[1], &a[2], &b[0], &b[1]}));
    EXPECT_TRUE(link_is_reachable(&a[2], &b[1]));
    link_check_ring(&a[0]);
    // The same pair as in the join cuts the ring before b[0] and before a[0], closing each part on
    // its own first node.
    link_split(&a[0], &b[0]);
    EXPECT_EQ(link_count(&a[0]), 3u);
    EXPECT_EQ(link_count(&b[0]), 2u);
    EXPECT_EQ(a[2].next, &a[0]);
    EXPECT_EQ(b[1].next, &b[0]);
    // A node reaches itself, since the start is compared before the walk moves on.
    EXPECT_TRUE(link_is_reachable(&b[0], &b[0]));
    struct link empty;
    link_init(&empty);
    EXPECT_EQ(link_count(&empty), 1u);
    EXPECT_EQ(link_remove_first(&empty), nullptr);
    EXPECT_EQ(link_remove_last(&empty), nullptr);
    EXPECT_TRUE(messages().empty());

    // Broken neighbours.
    struct link x, y, z;
    link_init(&x);
    link_insert_before(&x, &y);
    link_insert_before(&x, &z);  // x -> y -> z -> x
    y.prev = &z;                 // y's previous is wrong; x->next (y) is fine
    // z.prev is still y, so the next side passes, but y.prev is z and z.next is x, so the previous
    // side fails.
    link_check(&y);
    link_check(&x);              // x.next->prev is z: bad next
    // y and z now form a consistent ring of two, with x outside it still pointing in.
    z.next = &y;                 // z.next->prev (y.prev = z) fine; z.prev->next (y.next = z) fine
    struct link *saved = x.prev;
    x.prev = &x;
    // z.prev is y rather than x, and x.prev is x itself, whose next is z, so neither neighbour
    // points back to x.
    x.next = &z;                 // both wrong for x
    link_check(&x);
    x.prev = saved;
    // One message per link_check call, in call order; the list was confirmed empty before the
    // pointers were damaged.
    EXPECT_EQ(messages(), (std::vector<std::string>{"Bad previous pointer (next is OK).",
                                                    "Bad next pointer (previous is OK).",
                                                    "Bad previous and next pointers."}));
}

}  // namespace
