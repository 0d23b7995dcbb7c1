// The Python class ExpressionNode and the node constructor functions.
#include <pybind11/pybind11.h>

#include "engine/support/errors.hpp"
#include "engine/support/number.hpp"
#include "python/docs.hpp"
#include "python/instances.hpp"
#include "python/module.hpp"
#include "python/task_values.hpp"

namespace quorvane::python {

namespace {

py::object none() { return py::none(); }

// `self` of the class's properties.
const ExpressionNode& node_self(py::handle self) { return instance_of<ExpressionNode>(self, "self", "ExpressionNode"); }

// Each property returns None unless the node has its kind, so for any node at most one of fluent,
// object, int_constant, bool_constant and real_constant is not None.
py::object node_fluent(py::handle self) {
    const ExpressionNode& n = node_self(self);
    if (n.kind() != NodeKind::Fluent) return none();
    return py::int_(n.fluent_index());
}

py::object node_object(py::handle self) {
    const ExpressionNode& n = node_self(self);
    if (n.kind() != NodeKind::Object) return none();
    return py::str(n.object_name());
}

py::object node_int_constant(py::handle self) {
    const ExpressionNode& n = node_self(self);
    if (n.kind() != NodeKind::Int) return none();
    // to_int32 is empty when the engine integer is outside the signed 32-bit range, for example
    // 2147483648.
    auto v = n.as_int().to_int32();
    // A value that does not fit is reported with its full decimal text rather than silently
    // truncated.
    QV_REQUIRE(v.has_value(),
               "int_constant: the value " + n.as_int().to_string() + " does not fit a signed 32-bit integer");
    return py::int_(*v);
}

py::object node_bool_constant(py::handle self) {
    const ExpressionNode& n = node_self(self);
    if (n.kind() != NodeKind::Bool) return none();
    return py::bool_(n.as_bool());
}

py::object node_real_constant(py::handle self) {
    const ExpressionNode& n = node_self(self);
    if (n.kind() != NodeKind::Rational) return none();
    // The engine's big rational becomes a Python fraction, so the exact value is kept rather than
    // rounded to a float.
    return big_rational_to_py_fraction(n.as_rational());
}

// __repr__ is the engine's debug text for the node.
std::string node_repr(py::handle self) { return node_self(self).debug(); }

constexpr Row kExpressionNodeMembers[] = {
    property<&node_fluent>("fluent", docs::kExpressionNodeFluent),
    property<&node_object>("object", docs::kExpressionNodeObject),
    property<&node_int_constant>("int_constant", docs::kExpressionNodeIntConstant),
    property<&node_bool_constant>("bool_constant", docs::kExpressionNodeBoolConstant),
    property<&node_real_constant>("real_constant", docs::kExpressionNodeRealConstant),
    method<&node_repr>("__repr__", docs::kExpressionNodeRepr),
};

}  // namespace

// Registers the class with the properties and __repr__ listed above.
void register_expression_node(ModuleBuilder& b) {
    b.add_class<ExpressionNode>("ExpressionNode", docs::kExpressionNode, kExpressionNodeMembers);
}

namespace {

ExpressionNode operator_node(py::handle kind, py::handle operands) {
    // The kind is converted before the operands, so a bad kind is reported first; make_operator
    // then checks the kind string.
    std::string k = to_str(kind, "kind");
    return make_operator(k, to_index_list(operands, "operands"));
}

ExpressionNode bool_constant_node(py::handle v) { return ExpressionNode::boolean(to_bool(v, "v")); }

// Only signed 32-bit values are accepted, the same range int_constant can read back.
ExpressionNode int_constant_node(py::handle v) { return ExpressionNode::integer(Integer(to_i32(v, "v"))); }

// Both parts are converted as signed 32-bit integers before mk_rational builds the value.
ExpressionNode rational_constant_node(py::handle numerator, py::handle denominator) {
    std::int32_t n = to_i32(numerator, "numerator");
    std::int32_t d = to_i32(denominator, "denominator");
    return ExpressionNode::rational(mk_rational(n, d));
}

ExpressionNode object_node(py::handle name) { return ExpressionNode::object(to_str(name, "name")); }

// Fluent indices are taken as unsigned 64-bit integers, as in shift_expression's offset.
ExpressionNode fluent_node(py::handle fluent) { return ExpressionNode::fluent(to_u64(fluent, "fluent")); }

constexpr Row kNodeFunctions[] = {
    function<&operator_node>("make_operator_node", docs::kMakeOperatorNode),
    function<&bool_constant_node>("make_bool_constant_node", docs::kMakeBoolConstantNode),
    function<&int_constant_node>("make_int_constant_node", docs::kMakeIntConstantNode),
    function<&rational_constant_node>("make_rational_constant_node", docs::kMakeRationalConstantNode),
    function<&object_node>("make_object_node", docs::kMakeObjectNode),
    function<&fluent_node>("make_fluent_node", docs::kMakeFluentNode),
};

}  // namespace

// Adds the six make_*_node constructor functions to the module.
void add_node_functions(ModuleBuilder& b) { b.def_functions(kNodeFunctions); }

}  // namespace quorvane::python
