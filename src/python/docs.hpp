// The module's docstrings: one constant per name the type stub documents, k plus the
// CamelCase of its qualified name (Heuristic.hff: kHeuristicHff, SearchSpace.__init__:
// kSearchSpaceInit). Their texts are written in src/python/quorvane.pyi, and only there:
// the build (tools/stub_docs.py) defines these constants in docstrings/docs.cpp, a
// callable's text headed by its signature line, and stops on a name documented there
// but not declared here, or declared here but documented nowhere.
#pragma once

namespace quorvane::python::docs {

extern const char kModule[];

// The classes, each with its members.
extern const char kExpressionNode[], kExpressionNodeFluent[], kExpressionNodeObject[], kExpressionNodeIntConstant[],
    kExpressionNodeBoolConstant[], kExpressionNodeRealConstant[], kExpressionNodeRepr[];
extern const char kEffect[], kEffectInit[], kEffectFluent[], kEffectValue[], kEffectRepr[];
extern const char kTiming[], kTimingInit[], kTimingIsFromStart[], kTimingIsFromEnd[], kTimingDelay[], kTimingRepr[];
extern const char kEvent[], kEventInit[], kEventAction[], kEventPos[], kEventConditions[], kEventStartConditions[],
    kEventEndConditions[], kEventEffects[], kEventRepr[];
extern const char kAction[], kActionInit[], kActionIdx[];
extern const char kSearchSpace[], kSearchSpaceInit[], kSearchSpaceReset[], kSearchSpaceBuildPlan[],
    kSearchSpaceGoalReached[], kSearchSpaceSubgoalsSat[], kSearchSpaceInitialState[],
    kSearchSpaceGetSuccessorState[], kSearchSpaceGetSuccessorStates[], kSearchSpaceIsTemporal[],
    kSearchSpaceRelevantActions[];
extern const char kState[], kStateG[], kStatePath[], kStateTodo[], kStateGetValue[];
extern const char kHeuristic[], kHeuristicCustom[], kHeuristicHff[], kHeuristicHadd[], kHeuristicHmax[],
    kHeuristicHmaxExplicit[], kHeuristicName[], kHeuristicEval[], kHeuristicReachableActions[];

// The module functions: the node constructors, the searches, the functions over expressions.
extern const char kMakeOperatorNode[], kMakeBoolConstantNode[], kMakeIntConstantNode[], kMakeRationalConstantNode[],
    kMakeObjectNode[], kMakeFluentNode[], kShiftExpression[];
extern const char kDfsSearch[], kBfsSearch[], kMultiqueueSearch[], kWastarSearch[], kWastarSearchMemoryBounded[],
    kAstarSearch[], kAstarSearchMemoryBounded[], kGbfsSearch[], kGbfsSearchMemoryBounded[], kEhcSearch[];
extern const char kEvaluate[], kSimplify[], kGetFluents[];

}  // namespace quorvane::python::docs
