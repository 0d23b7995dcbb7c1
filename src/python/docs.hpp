// The module's docstrings: one constant per name the type stub documents, k plus the
// CamelCase of its qualified name (Heuristic.hff: kHeuristicHff, SearchSpace.__init__:
// kSearchSpaceInit). Their texts are written in src/python/quorvane.pyi, and only there:
// the build (tools/stub_docs.py) writes the definitions into docstrings/docs.cpp, a
// callable's text headed by its signature line, and stops on a name documented there
// but missing here, or listed here but documented nowhere.
#pragma once

namespace quorvane::python::docs {

extern const char kModule[];                        // the module

extern const char kExpressionNode[];                // ExpressionNode
extern const char kExpressionNodeFluent[];          // ExpressionNode.fluent
extern const char kExpressionNodeObject[];          // ExpressionNode.object
extern const char kExpressionNodeIntConstant[];     // ExpressionNode.int_constant
extern const char kExpressionNodeBoolConstant[];    // ExpressionNode.bool_constant
extern const char kExpressionNodeRealConstant[];    // ExpressionNode.real_constant
extern const char kExpressionNodeRepr[];            // ExpressionNode.__repr__

extern const char kEffect[];                        // Effect
extern const char kEffectInit[];                    // Effect.__init__
extern const char kEffectFluent[];                  // Effect.fluent
extern const char kEffectValue[];                   // Effect.value
extern const char kEffectRepr[];                    // Effect.__repr__

extern const char kTiming[];                        // Timing
extern const char kTimingInit[];                    // Timing.__init__
extern const char kTimingIsFromStart[];             // Timing.is_from_start
extern const char kTimingIsFromEnd[];               // Timing.is_from_end
extern const char kTimingDelay[];                   // Timing.delay
extern const char kTimingRepr[];                    // Timing.__repr__

extern const char kEvent[];                         // Event
extern const char kEventInit[];                     // Event.__init__
extern const char kEventAction[];                   // Event.action
extern const char kEventPos[];                      // Event.pos
extern const char kEventConditions[];               // Event.conditions
extern const char kEventStartConditions[];          // Event.start_conditions
extern const char kEventEndConditions[];            // Event.end_conditions
extern const char kEventEffects[];                  // Event.effects
extern const char kEventRepr[];                     // Event.__repr__

extern const char kAction[];                        // Action
extern const char kActionInit[];                    // Action.__init__
extern const char kActionIdx[];                     // Action.idx

extern const char kSearchSpace[];                   // SearchSpace
extern const char kSearchSpaceInit[];               // SearchSpace.__init__
extern const char kSearchSpaceReset[];              // SearchSpace.reset
extern const char kSearchSpaceBuildPlan[];          // SearchSpace.build_plan
extern const char kSearchSpaceGoalReached[];        // SearchSpace.goal_reached
extern const char kSearchSpaceSubgoalsSat[];        // SearchSpace.subgoals_sat
extern const char kSearchSpaceInitialState[];       // SearchSpace.initial_state
extern const char kSearchSpaceGetSuccessorState[];  // SearchSpace.get_successor_state
extern const char kSearchSpaceGetSuccessorStates[]; // SearchSpace.get_successor_states
extern const char kSearchSpaceIsTemporal[];         // SearchSpace.is_temporal
extern const char kSearchSpaceRelevantActions[];    // SearchSpace.relevant_actions

extern const char kState[];                         // State
extern const char kStateG[];                        // State.g
extern const char kStatePath[];                     // State.path
extern const char kStateTodo[];                     // State.todo
extern const char kStateGetValue[];                 // State.get_value

extern const char kHeuristic[];                     // Heuristic
extern const char kHeuristicCustom[];               // Heuristic.custom
extern const char kHeuristicHff[];                  // Heuristic.hff
extern const char kHeuristicHadd[];                 // Heuristic.hadd
extern const char kHeuristicHmax[];                 // Heuristic.hmax
extern const char kHeuristicHmaxExplicit[];         // Heuristic.hmax_explicit
extern const char kHeuristicName[];                 // Heuristic.name
extern const char kHeuristicEval[];                 // Heuristic.eval
extern const char kHeuristicReachableActions[];     // Heuristic.reachable_actions

// The module functions
extern const char kMakeOperatorNode[];              // make_operator_node
extern const char kMakeBoolConstantNode[];          // make_bool_constant_node
extern const char kMakeIntConstantNode[];           // make_int_constant_node
extern const char kMakeRationalConstantNode[];      // make_rational_constant_node
extern const char kMakeObjectNode[];                // make_object_node
extern const char kMakeFluentNode[];                // make_fluent_node
extern const char kShiftExpression[];               // shift_expression
extern const char kDfsSearch[];                     // dfs_search
extern const char kBfsSearch[];                     // bfs_search
extern const char kMultiqueueSearch[];              // multiqueue_search
extern const char kWastarSearch[];                  // wastar_search
extern const char kWastarSearchMemoryBounded[];     // wastar_search_memory_bounded
extern const char kAstarSearch[];                   // astar_search
extern const char kAstarSearchMemoryBounded[];      // astar_search_memory_bounded
extern const char kGbfsSearch[];                    // gbfs_search
extern const char kGbfsSearchMemoryBounded[];       // gbfs_search_memory_bounded
extern const char kEhcSearch[];                     // ehc_search
extern const char kEvaluate[];                      // evaluate
extern const char kSimplify[];                      // simplify
extern const char kGetFluents[];                    // get_fluents

}  // namespace quorvane::python::docs
