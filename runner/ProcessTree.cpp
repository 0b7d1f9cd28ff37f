/*
 * Turns a flat list of processes into the lines of an indented forest. Parent names are first
 * resolved to indexes, then the matches and their ancestors are marked as kept, and the kept nodes
 * are sorted by number and split into roots and child lists. Drawing walks those lists from each
 * root, then starts again at kept nodes still undrawn. Nodes are handled by their index in the
 * caller's vector throughout, and the drawn flags make parent loops end.
 */
#include "runner/ProcessTree.h"

#include <algorithm>
#include <unordered_map>

namespace hvk::runner {

namespace {

constexpr std::size_t kNone = ~std::size_t{0};

// Process numbers are decimal without leading zeros: shorter is smaller.
bool LowerNumber(const std::string& a, const std::string& b) {
    // "9" sorts before "10" by its length; a plain text comparison would put "10" first.
    return a.size() != b.size() ? a.size() < b.size() : a < b;
}

// The index of each node's parent, or kNone.
std::vector<std::size_t> ParentIndexes(const std::vector<TreeNode>& nodes) {
    std::unordered_map<std::string, std::size_t> byHandle;
    // emplace keeps the first entry, so when a handle occurs twice the children go to the earlier
    // node.
    for (std::size_t i = 0; i < nodes.size(); ++i) byHandle.emplace(nodes[i].handle, i);
    std::vector<std::size_t> parents(nodes.size(), kNone);
    for (std::size_t i = 0; i < nodes.size(); ++i) {
        const auto found = byHandle.find(nodes[i].parent);
        if (found != byHandle.end() && found->second != i) parents[i] = found->second;
    }
    return parents;
}

// The matches and every ancestor of one; a loop stops at the first node seen.
std::vector<bool> KeptNodes(const std::vector<TreeNode>& nodes,
                            const std::vector<std::size_t>& parents) {
    std::vector<bool> kept(nodes.size(), false);
    for (std::size_t i = 0; i < nodes.size(); ++i) {
        if (!nodes[i].matched) continue;
        // A node already kept had its ancestors marked by the walk that reached it, so stopping
        // there loses nothing.
        for (std::size_t at = i; at != kNone && !kept[at]; at = parents[at]) kept[at] = true;
    }
    return kept;
}

class TreeDrawer {
public:
    explicit TreeDrawer(const std::vector<TreeNode>& nodes)
        : nodes_(nodes), children_(nodes.size()) {
        const std::vector<std::size_t> parents = ParentIndexes(nodes);
        kept_ = KeptNodes(nodes, parents);
        drawn_.assign(nodes.size(), false);
        std::vector<std::size_t> order;
        for (std::size_t i = 0; i < nodes.size(); ++i)
            if (kept_[i]) order.push_back(i);
        std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
            return LowerNumber(nodes[a].handle, nodes[b].handle);
        });
        for (std::size_t i : order) {
            // Filled in sorted order, so roots and each child list need no sorting of their own.
            if (parents[i] != kNone && kept_[parents[i]]) children_[parents[i]].push_back(i);
            else roots_.push_back(i);
        }
        order_ = std::move(order);
    }

    std::vector<TreeLine> Draw() {
        for (std::size_t root : roots_) DrawFrom(root);
        // In a loop each node has a kept parent, so none of them became a root.
        for (std::size_t i : order_)  // what only a loop reaches
            if (!drawn_[i]) DrawFrom(i);
        // The lines are moved out, so a drawer is good for one Draw.
        return std::move(lines_);
    }

private:
    struct Frame {
        std::size_t node;
        std::size_t nextChild;
    };

    // Depth first without recursion, so a deep chain cannot exhaust the stack.
    void DrawFrom(std::size_t root) {
        std::vector<Frame> stack;
        std::vector<bool> laterSibling;  // per depth from 1: the art's "|   "
        Visit(root, laterSibling);
        stack.push_back({root, 0});
        while (!stack.empty()) {
            Frame& top = stack.back();
            const std::vector<std::size_t>& children = children_[top.node];
            while (top.nextChild < children.size() && drawn_[children[top.nextChild]])
                ++top.nextChild;
            if (top.nextChild == children.size()) {
                stack.pop_back();
                // The root has no entry here, so this vector is one shorter than the stack and is
                // already empty when the root is popped.
                if (!laterSibling.empty()) laterSibling.pop_back();
                continue;
            }
            const std::size_t child = children[top.nextChild++];
            bool later = false;
            for (std::size_t k = top.nextChild; k < children.size() && !later; ++k)
                later = !drawn_[children[k]];
            laterSibling.push_back(later);
            Visit(child, laterSibling);
            // This may reallocate the stack and invalidate top, so top must not be used after it.
            stack.push_back({child, 0});
        }
    }

    void Visit(std::size_t node, const std::vector<bool>& laterSibling) {
        drawn_[node] = true;
        std::string art;
        if (!laterSibling.empty()) {
            art = " ";
            // The last entry, the node's own, is left out because "\_ " stands in its place:
            // {true, false} gives " |   \_ ".
            for (std::size_t depth = 0; depth + 1 < laterSibling.size(); ++depth)
                art += laterSibling[depth] ? "|   " : "    ";
            art += "\\_ ";
        }
        lines_.push_back({node, std::move(art), !nodes_[node].matched});
    }

    // Held by reference: the caller's nodes must outlive the drawer.
    const std::vector<TreeNode>& nodes_;
    std::vector<std::vector<std::size_t>> children_;
    std::vector<bool> kept_, drawn_;
    std::vector<std::size_t> roots_, order_;
    std::vector<TreeLine> lines_;
};

}  // namespace

std::vector<TreeLine> DrawTree(const std::vector<TreeNode>& nodes) {
    return TreeDrawer(nodes).Draw();
}

}  // namespace hvk::runner
