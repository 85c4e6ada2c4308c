// Red-black tree linking, rebalancing and in-order steps.
#include "common/containers/low_rbtree.h"

#include "common/runtime/ml_assertion.h"

namespace {

using node = low_rbtree_node;

// A missing child counts as black, so callers can test uncles, siblings and nephews without
// checking for NULL first.
bool is_red(const node *n) { return n != nullptr && n->colour == LOW_RBTREE_RED; }

// Turns x's right child y into the parent of x. y's left subtree holds keys between x and y, so it
// becomes x's right subtree and the in-order sequence is unchanged. x->right must not be NULL.
// Colours are left alone; the callers set them.
void rotate_left(node **root, node *x) {
    node *y = x->right;
    x->right = y->left;
    if (y->left != nullptr) y->left->parent = x;
    y->parent = x->parent;
    // This reads x->parent, so it has to run before x is hung under y below.
    if (x->parent == nullptr)
        *root = y;
    else if (x == x->parent->left)
        x->parent->left = y;
    else
        x->parent->right = y;
    y->left = x;
    x->parent = y;
}

// Mirror image of rotate_left: x->left must not be NULL, and its right subtree moves over to x.
void rotate_right(node **root, node *x) {
    node *y = x->left;
    x->left = y->right;
    if (y->right != nullptr) y->right->parent = x;
    y->parent = x->parent;
    if (x->parent == nullptr)
        *root = y;
    else if (x == x->parent->right)
        x->parent->right = y;
    else
        x->parent->left = y;
    y->right = x;
    x->parent = y;
}

// z is red and may have a red parent; that is the one rule an insertion can break. The loop either
// moves the conflict two levels up or ends it with rotations. Inserting 1, 2, 3 in order: 3 lands
// red under red 2, the uncle is missing and so black, 2 turns black, 1 turns red, and rotating 1
// left makes 2 the root.
void insert_fixup(node **root, node *z) {
    while (is_red(z->parent)) {
        // g cannot be NULL: p is red and the root is black, so p is not the root.
        node *p = z->parent, *g = p->parent;
        if (p == g->left) {
            node *u = g->right;
            // With a red uncle, recolouring alone keeps the black counts equal, but g is now red
            // and may clash with its own parent, so the loop goes on from g.
            if (is_red(u)) {
                p->colour = u->colour = LOW_RBTREE_BLACK;
                g->colour = LOW_RBTREE_RED;
                z = g;
            } else {
                // An inner grandchild is first rotated to the outside; otherwise the rotation at g
                // would only move the red pair to the other side. p is read again because the
                // rotation swapped the roles of parent and child.
                if (z == p->right) {
                    z = p;
                    rotate_left(root, z);
                    p = z->parent;
                }
                p->colour = LOW_RBTREE_BLACK;
                g->colour = LOW_RBTREE_RED;
                rotate_right(root, g);
            }
        } else {
            node *u = g->left;
            if (is_red(u)) {
                p->colour = u->colour = LOW_RBTREE_BLACK;
                g->colour = LOW_RBTREE_RED;
                z = g;
            } else {
                if (z == p->left) {
                    z = p;
                    rotate_right(root, z);
                    p = z->parent;
                }
                p->colour = LOW_RBTREE_BLACK;
                g->colour = LOW_RBTREE_RED;
                rotate_left(root, g);
            }
        }
    }
    (*root)->colour = LOW_RBTREE_BLACK;
}

// Puts v where u was (u's subtree links are left to the caller).
void transplant(node **root, node *u, node *v) {
    // Only the link from above and v's parent are changed; u keeps its old pointers, which
    // low_rbtree_remove_fixup goes on reading.
    if (u->parent == nullptr)
        *root = v;
    else if (u == u->parent->left)
        u->parent->left = v;
    else
        u->parent->right = v;
    if (v != nullptr) v->parent = u->parent;
}

node *leftmost(node *n) {
    while (n->left != nullptr) n = n->left;
    return n;
}

node *rightmost(node *n) {
    while (n->right != nullptr) n = n->right;
    return n;
}

// Restores the rules after a black node was removed above x (x may be
// NULL, with its parent given).
void remove_rebalance(node **root, node *x, node *parent) {
    // Paths through x are one black node short. A red x ends the loop because painting it black
    // below makes up the shortage; at the root the shortage affects all paths equally. An emptied
    // tree stops here too, since x and *root are both NULL.
    while (x != *root && !is_red(x)) {
        if (parent == nullptr) {
            ML_FAIL("Red-black tree node has no parent while rebalancing.");
            return;
        }
        if (x == parent->left) {
            node *w = parent->right;
            // A red sibling is rotated above the parent, which gives x a black sibling and lets
            // the cases below apply.
            if (is_red(w)) {
                w->colour = LOW_RBTREE_BLACK;
                parent->colour = LOW_RBTREE_RED;
                rotate_left(root, parent);
                w = parent->right;
            }
            // Making the sibling red shortens its side as well, so the shortage moves up to the
            // parent. Removing 1 from a black 2 with black children 1 and 3 turns 3 red, and the
            // loop then stops at the root 2.
            if (!is_red(w->left) && !is_red(w->right)) {
                w->colour = LOW_RBTREE_RED;
                x = parent;
                parent = x->parent;
            } else {
                // Only the nephew nearer to x is red, so it is rotated to the far side, where the
                // final rotation needs a red node.
                if (!is_red(w->right)) {
                    w->left->colour = LOW_RBTREE_BLACK;
                    w->colour = LOW_RBTREE_RED;
                    rotate_right(root, w);
                    w = parent->right;
                }
                // The sibling takes over the parent's place and colour, so nothing above notices;
                // the parent, now black, supplies the missing black node on x's side.
                w->colour = parent->colour;
                parent->colour = LOW_RBTREE_BLACK;
                if (w->right != nullptr) w->right->colour = LOW_RBTREE_BLACK;
                rotate_left(root, parent);
                // Setting x to the root ends the loop, as the tree is balanced again.
                x = *root;
                parent = nullptr;
            }
        } else {
            node *w = parent->left;
            if (is_red(w)) {
                w->colour = LOW_RBTREE_BLACK;
                parent->colour = LOW_RBTREE_RED;
                rotate_right(root, parent);
                w = parent->left;
            }
            if (!is_red(w->left) && !is_red(w->right)) {
                w->colour = LOW_RBTREE_RED;
                x = parent;
                parent = x->parent;
            } else {
                if (!is_red(w->left)) {
                    w->right->colour = LOW_RBTREE_BLACK;
                    w->colour = LOW_RBTREE_RED;
                    rotate_left(root, w);
                    w = parent->left;
                }
                w->colour = parent->colour;
                parent->colour = LOW_RBTREE_BLACK;
                if (w->left != nullptr) w->left->colour = LOW_RBTREE_BLACK;
                rotate_right(root, parent);
                x = *root;
                parent = nullptr;
            }
        }
    }
    if (x != nullptr) x->colour = LOW_RBTREE_BLACK;
}

}  // namespace

void low_rbtree_empty(low_rbtree_node **root) { *root = nullptr; }

low_rbtree_node *low_rbtree_first(low_rbtree_node *root) {
    return root == nullptr ? nullptr : leftmost(root);
}

// A step writes only the side it passes, so the caller must set both position fields to NULL
// before the first step. Otherwise a search that goes only left would leave predecessor undefined.
void low_rbtree_search_step(low_rbtree_position *position, low_rbtree_node **cursor,
                            int comparison) {
    node *c = *cursor;
    if (comparison < 0) {
        position->successor = c;
        *cursor = c->left;
    } else if (comparison > 0) {
        position->predecessor = c;
        *cursor = c->right;
    } else {
        position->predecessor = position->successor = c;
        *cursor = nullptr;
    }
}

void low_rbtree_end_position(low_rbtree_node *root, low_rbtree_position *position) {
    if (position == nullptr) {
        ML_FAIL("Pointer to position cannot be NULL.");
        return;
    }
    // The greatest node has no right child, so low_rbtree_insert can append there. For an empty
    // tree both fields are NULL.
    position->predecessor = root == nullptr ? nullptr : rightmost(root);
    position->successor = nullptr;
}

bool low_rbtree_insert(low_rbtree_node **root, const low_rbtree_position *position,
                       low_rbtree_node *n) {
    // A new red node leaves the black counts unchanged, so at most a red-red pair needs repair.
    // These fields are overwritten even when the position is then refused; the tree itself is not
    // touched in that case.
    n->colour = LOW_RBTREE_RED;
    n->left = n->right = nullptr;
    node *pred = position->predecessor, *succ = position->successor;
    if (*root == nullptr) {
        n->parent = nullptr;
        *root = n;
    } else if (pred != nullptr && pred == succ) {
        ML_FAIL("Only one node.");
        // no
        return false;
    } else if (pred != nullptr && pred->right == nullptr) {
        // Of two in-order neighbours, exactly one has a free link facing the gap. In a tree with
        // root 2 and children 1 and 3, a key of 2.5 lies between 2 and 3; 2 already has a right
        // child, so the node goes to the left of 3.
        pred->right = n;
        n->parent = pred;
    } else if (succ != nullptr && succ->left == nullptr) {
        succ->left = n;
        n->parent = succ;
    } else {
        ML_FAIL("Invalid search result.");
        return false;
    }
    insert_fixup(root, n);
    return true;
}

void low_rbtree_remove_fixup(low_rbtree_node **root, low_rbtree_node *z) {
    node *y = z, *x, *x_parent;
    // What matters is the colour that disappears from the tree: z's own, or the successor's when
    // that node moves into z's place and takes z's colour.
    uint8_t removed_colour = y->colour;
    if (z->left == nullptr) {
        x = z->right;
        // x may be NULL and so cannot tell its parent, which is why x_parent is tracked separately
        // for the rebalancing.
        x_parent = z->parent;
        transplant(root, z, z->right);
    } else if (z->right == nullptr) {
        x = z->left;
        x_parent = z->parent;
        transplant(root, z, z->left);
    } else {
        // Two children: the in-order successor takes z's place.
        y = leftmost(z->right);
        removed_colour = y->colour;
        x = y->right;
        // When the successor is z's direct child it moves up with its right subtree attached, so x
        // stays below y itself, not below z.
        if (y->parent == z) {
            x_parent = y;
        } else {
            x_parent = y->parent;
            transplant(root, y, y->right);
            y->right = z->right;
            y->right->parent = y;
        }
        transplant(root, z, y);
        y->left = z->left;
        y->left->parent = y;
        y->colour = z->colour;
    }
    // Removing a red node changes no black count and needs no repair. z keeps its old links, so an
    // iterator has to be moved off z before the removal.
    if (removed_colour == LOW_RBTREE_BLACK) remove_rebalance(root, x, x_parent);
}

low_rbtree_node *low_rbtree_next(low_rbtree_node **iterator) {
    if (iterator == nullptr) {
        ML_FAIL("Pointer on iterator can not be NULL.");
        return nullptr;
    }
    node *n = *iterator;
    if (n == nullptr) return nullptr;
    // The successor is the leftmost node of the right subtree or, without one, the first ancestor
    // reached from its left side. From the greatest node the climb passes the root and yields
    // NULL, which later calls return again.
    if (n->right != nullptr) {
        n = leftmost(n->right);
    } else {
        while (n->parent != nullptr && n == n->parent->right) n = n->parent;
        n = n->parent;
    }
    *iterator = n;
    return n;
}

low_rbtree_node *low_rbtree_prev(low_rbtree_node **iterator) {
    if (iterator == nullptr) {
        ML_FAIL("Pointer on iterator can not be NULL.");
        return nullptr;
    }
    node *n = *iterator;
    if (n == nullptr) return nullptr;
    // Mirror of low_rbtree_next: the greatest node of the left subtree, or the first ancestor
    // reached from its right side.
    if (n->left != nullptr) {
        n = rightmost(n->left);
    } else {
        while (n->parent != nullptr && n == n->parent->left) n = n->parent;
        n = n->parent;
    }
    *iterator = n;
    return n;
}
