// Partial evaluation of flat expressions under assumed fluent values, and the plain form
// of a condition.
#pragma once

#include <span>

#include "engine/expressions/evaluation.hpp"
#include "engine/expressions/node.hpp"

namespace quorvane {

// Partial evaluation under `assignments`, keeping only the nodes the root reaches.
FlatExpr simplify(std::span<const ExpressionNode> expr, const FluentAssignments& assignments);

// Whether `expr` is a condition in its plain form: no conjunction, disjunction or
// negation has a boolean constant as an operand, and no negation negates a negation.
bool is_plain_condition(std::span<const ExpressionNode> expr) noexcept;

// The condition in its plain form: a boolean constant decides a conjunction or a
// disjunction or drops out of it (a junction left with one operand is that operand), the
// negation of a constant is the other constant, and `not not x` is x. Nothing else is
// folded (numbers, comparisons and fluents stay as they are), and a condition already
// plain comes back node for node as it went in.
FlatExpr plain_condition(std::span<const ExpressionNode> expr);

}  // namespace quorvane
