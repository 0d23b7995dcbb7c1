/*
 * Interns flat expressions: an equal expression gets back its earlier handle, otherwise a copy is
 * stored and its position becomes the new handle.
 */
#include "engine/expressions/expression_manager.hpp"

#include "engine/support/interruption.hpp"

namespace quorvane {

Expression ExpressionManager::put(std::span<const ExpressionNode> e) {
    support::poll_now_and_then(1 + e.size());
    auto it = expr_ids_.find(e);
    if (it != expr_ids_.end()) return it->second;
    Expression h{exprs_.size()};
    exprs_.emplace_back(e.begin(), e.end());
    expr_ids_.emplace(FlatExpr(e.begin(), e.end()), h);
    return h;
}

}  // namespace quorvane
