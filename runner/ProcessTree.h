#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace hvk::runner {

// One process as --tree sees it.
struct TreeNode {
    std::string handle;
    std::string parent;    // ParentProcessID; empty when missing
    bool matched = false;  // passed the filters
};

// One line of the tree: which node, and the art before its command.
struct TreeLine {
    std::size_t node;  // index into the nodes given
    std::string art;   // " \_ " at depth 1, with "|   " or "    " per level between
    bool ancestor;     // kept only because a match lies below it
};

// The matched nodes and their ancestors in the order ps --forest draws them:
// each under its parent, siblings by process number, a node whose parent is
// not kept (or is itself) at the top level. Nodes on a parent loop, which no
// top-level node reaches, start at the top from the lowest number; every
// node is drawn once, so a loop ends.
std::vector<TreeLine> DrawTree(const std::vector<TreeNode>& nodes);

// What an ancestor kept for its matches shows between the art and its command.
inline constexpr char kAncestorMark[] = "^ ";

}  // namespace hvk::runner
