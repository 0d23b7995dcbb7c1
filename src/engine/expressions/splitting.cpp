#include "engine/expressions/splitting.hpp"

#include <algorithm>
#include <optional>
#include <utility>

#include <boost/unordered/unordered_flat_set.hpp>

#include "engine/support/interruption.hpp"

namespace quorvane {

// ---------------------------------------------------------------------------
// Splitting
// ---------------------------------------------------------------------------

namespace {

// The nodes at [begin, end] renumbered from 0. A node of the range may share a node
// that lies before `begin` (written once, used by several conjuncts); such nodes, and
// whatever they reach, are copied in front of the range so the part stands alone.
FlatExpr cut_part(std::span<const ExpressionNode> expr, std::size_t begin, std::size_t end) {
    bool reaches_before = false;
    for (std::size_t q = begin; q <= end; ++q) {
        for (NodeIndex op : expr[q].operands()) {
            QV_REQUIRE(op < q, "an operand does not name an earlier node of the expression");
            if (op < begin) reaches_before = true;
        }
    }

    // The nodes before `begin` that the range reaches, in increasing order. They are
    // found from the range's operands, each once: a part costs what it reaches, not
    // everything written before it (a million conjuncts sharing one node stay linear).
    std::vector<NodeIndex> before;
    if (reaches_before) {
        boost::unordered_flat_set<NodeIndex> seen;
        for (std::size_t q = begin; q <= end; ++q)
            for (NodeIndex op : expr[q].operands())
                if (op < begin && seen.insert(op).second) before.push_back(op);
        for (std::size_t k = 0; k < before.size(); ++k) {
            const NodeIndex q = before[k];
            for (NodeIndex op : expr[q].operands()) {
                QV_REQUIRE(op < q, "an operand does not name an earlier node of the expression");
                if (seen.insert(op).second) before.push_back(op);
            }
        }
        std::sort(before.begin(), before.end());
    }
    const std::size_t copied = before.size();

    auto renumber = [&](NodeIndex op) -> NodeIndex {
        if (op >= begin) return op - begin + copied;
        return static_cast<NodeIndex>(std::lower_bound(before.begin(), before.end(), op) - before.begin());
    };
    FlatExpr part;
    part.reserve(copied + (end - begin + 1));
    std::vector<NodeIndex> ops;
    auto copy_node = [&](const ExpressionNode& node) {
        if (!node.is_operator()) {
            part.push_back(node);
            return;
        }
        ops.clear();
        for (NodeIndex op : node.operands()) ops.push_back(renumber(op));
        part.push_back(ExpressionNode::with_operands(node.kind(), ops));
    };
    for (NodeIndex q : before) copy_node(expr[q]);
    for (std::size_t q = begin; q <= end; ++q) {
        support::poll_now_and_then();
        copy_node(expr[q]);
    }
    return part;
}

}  // namespace

std::vector<FlatExpr> split_expression(std::span<const ExpressionNode> expr) {
    std::vector<FlatExpr> parts;
    if (expr.empty() || expr.back().kind() != NodeKind::And) {
        parts.emplace_back(expr.begin(), expr.end());
        return parts;
    }
    auto conjuncts = expr.back().operands();
    parts.reserve(conjuncts.size());
    std::size_t begin = 0;
    NodeIndex previous = 0;
    for (std::size_t j = 0; j < conjuncts.size(); ++j) {
        NodeIndex end = conjuncts[j];
        // The root itself is no conjunct: an operand naming it would make a part
        // that contains the conjunction and points at itself.
        QV_REQUIRE(end < expr.size() - 1, "a conjunct does not name an earlier node of the expression");
        QV_REQUIRE(j == 0 || end >= previous, "the conjuncts of a split are not in increasing order");
        // An operand that names the conjunct before it again gives that conjunct again:
        // its range would be empty, and an empty expression has no value.
        if (end < begin) parts.push_back(parts.back());
        else parts.push_back(cut_part(expr, begin, end));
        begin = end + 1;
        previous = end;
    }
    return parts;
}

FlatExpr subexpression(std::span<const ExpressionNode> expr, std::size_t first, std::size_t root) {
    QV_REQUIRE(first <= root && root < expr.size(), "a subexpression beyond its expression");
    // The nodes reached, each once.
    std::vector<std::size_t> reached{root};
    boost::unordered_flat_set<std::size_t> seen{root};
    for (std::size_t k = 0; k < reached.size(); ++k) {
        support::poll_now_and_then();
        const std::size_t q = reached[k];
        for (NodeIndex op : expr[q].operands()) {
            QV_REQUIRE(op < q, "an operand does not name an earlier node of the expression");
            if (seen.insert(op).second) reached.push_back(op);
        }
    }
    std::sort(reached.begin(), reached.end());
    if (reached.front() < first) raise(ErrorKind::Exception, debug_text(ArithmeticError::Overflow));
    if (reached.size() == root - first + 1)
        return shift_expression(expr.subspan(first, root - first + 1), first, ShiftDirection::Subtract);
    // Scattered: each node at its rank among those reached.
    FlatExpr part;
    part.reserve(reached.size());
    std::vector<NodeIndex> ops;
    for (std::size_t q : reached) {
        const ExpressionNode& node = expr[q];
        if (!node.is_operator()) {
            part.push_back(node);
            continue;
        }
        ops.clear();
        for (NodeIndex op : node.operands())
            ops.push_back(static_cast<NodeIndex>(std::lower_bound(reached.begin(), reached.end(), op) - reached.begin()));
        part.push_back(ExpressionNode::with_operands(node.kind(), ops));
    }
    return part;
}

// ---------------------------------------------------------------------------
// Shifting
// ---------------------------------------------------------------------------

namespace {

NodeIndex shift_index(NodeIndex i, std::uint64_t offset, ShiftDirection dir) {
    NodeIndex r;
    bool overflow = dir == ShiftDirection::Add ? __builtin_add_overflow(i, offset, &r)
                                               : __builtin_sub_overflow(i, offset, &r);
    if (overflow) raise(ErrorKind::Exception, debug_text(ArithmeticError::Overflow));
    return r;
}

}  // namespace

ExpressionNode do_shift(const ExpressionNode& node, std::uint64_t offset, ShiftDirection dir) {
    const NodeKind kind = node.kind();
    auto ops = node.operands();
    if (is_list_operator(kind)) {
        std::vector<NodeIndex> moved;
        moved.reserve(ops.size());
        for (NodeIndex op : ops) moved.push_back(shift_index(op, offset, dir));
        return ExpressionNode::list(kind, std::move(moved));
    }
    if (kind == NodeKind::Not) return ExpressionNode::negation(shift_index(ops[0], offset, dir));
    if (is_binary_operator(kind)) {
        NodeIndex left = shift_index(ops[0], offset, dir);
        NodeIndex right = shift_index(ops[1], offset, dir);
        return ExpressionNode::binary(kind, left, right);
    }
    return node;
}

FlatExpr shift_expression(std::span<const ExpressionNode> expr, std::uint64_t offset, ShiftDirection dir) {
    FlatExpr out;
    out.reserve(expr.size());
    for (const ExpressionNode& node : expr) {
        support::poll_now_and_then();
        out.push_back(do_shift(node, offset, dir));
    }
    return out;
}

std::vector<std::uint64_t> get_fluents(std::span<const ExpressionNode> expr) {
    std::vector<std::uint64_t> out;
    for (const ExpressionNode& node : expr)
        if (node.kind() == NodeKind::Fluent) out.push_back(node.fluent_index());
    return out;
}

}  // namespace quorvane
