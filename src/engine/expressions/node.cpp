/*
 * Gives expression nodes their names, operator texts, operand views, equality, hashing and debug
 * text, and builds operator nodes from an operand list or from operator text. A node's kind
 * decides which payload alternative it holds. List operators hold a vector and binary operators a
 * two-element array, while Fluent and Not share the integer alternative. Operands, hashing and
 * debug output therefore branch on the kind before reading the payload. Whole flat expressions are
 * hashed and printed by running the per-node functions over each node in order.
 */
#include "engine/expressions/node.hpp"

#include <charconv>

namespace quorvane {

// Every enumerator has a case, so "?" comes back only for a value outside the enumeration.
const char* node_kind_name(NodeKind kind) noexcept {
    switch (kind) {
        case NodeKind::Bool: return "Bool";
        case NodeKind::Int: return "Int";
        case NodeKind::Rational: return "Rational";
        case NodeKind::Fluent: return "Fluent";
        case NodeKind::Object: return "Object";
        case NodeKind::And: return "And";
        case NodeKind::Or: return "Or";
        case NodeKind::Not: return "Not";
        case NodeKind::Equals: return "Equals";
        case NodeKind::LE: return "LE";
        case NodeKind::LT: return "LT";
        case NodeKind::Plus: return "Plus";
        case NodeKind::Minus: return "Minus";
        case NodeKind::Times: return "Times";
        case NodeKind::Div: return "Div";
    }
    return "?";
}

const char* operator_text(NodeKind kind) noexcept {
    switch (kind) {
        case NodeKind::And: return "and";
        case NodeKind::Or: return "or";
        case NodeKind::Not: return "not";
        case NodeKind::Equals: return "==";
        case NodeKind::LE: return "<=";
        case NodeKind::LT: return "<";
        case NodeKind::Plus: return "+";
        case NodeKind::Minus: return "-";
        case NodeKind::Times: return "*";
        case NodeKind::Div: return "/";
        // Bool, Int, Rational, Fluent and Object have no operator text and get the empty string.
        default: return "";
    }
}

// List operators keep every operand, Not keeps only the first, and binary operators keep the first
// two. Any extra operands are dropped rather than refused.
ExpressionNode ExpressionNode::with_operands(NodeKind kind, std::span<const NodeIndex> operands) {
    if (is_list_operator(kind)) return list(kind, std::vector<NodeIndex>(operands.begin(), operands.end()));
    if (kind == NodeKind::Not) {
        QV_REQUIRE(!operands.empty(), "a negation needs one operand");
        return negation(operands[0]);
    }
    // Only leaf kinds reach this check, so they always fail it.
    QV_REQUIRE(is_binary_operator(kind), "operands given for a node without operands");
    QV_REQUIRE(operands.size() >= 2, "a two-operand node needs two operands");
    return binary(kind, operands[0], operands[1]);
}

std::span<const NodeIndex> ExpressionNode::operands() const noexcept {
    if (is_list_operator(kind_)) return std::get<5>(payload_);
    // Not stores its one operand in the integer alternative, so the span views that stored value
    // in place and is only valid while the node lives.
    if (kind_ == NodeKind::Not) return std::span<const NodeIndex>(&std::get<3>(payload_), 1);
    if (is_binary_operator(kind_)) return std::get<6>(payload_);
    return {};
}

// Branches on the payload alternative rather than the kind. Alternatives 0, 3 and 6 (bool,
// integer, array) hold nothing on the heap.
std::size_t ExpressionNode::other_heap_bytes() const noexcept {
    switch (payload_.index()) {
        case 1: return std::get<1>(payload_).heap_bytes();
        case 2: return std::get<2>(payload_).heap_bytes();
        case 4: {
            const std::string& name = std::get<4>(payload_);
            // A name whose capacity is no larger than a default-constructed string's counts as
            // held inline and gives zero. Otherwise capacity plus one byte for the terminator is
            // counted: for example, capacity 40 counts 41.
            return name.capacity() > std::string().capacity() ? name.capacity() + 1 : 0;
        }
        // Counts capacity, not size, so reserved but unused slots are included.
        case 5: return std::get<5>(payload_).capacity() * sizeof(NodeIndex);
        default: return 0;
    }
}

bool operator==(const ExpressionNode& a, const ExpressionNode& b) noexcept {
    // Fluent 3 and Not 3 hold equal payloads in the same alternative, so only the kind comparison
    // tells them apart.
    return a.kind_ == b.kind_ && a.payload_ == b.payload_;
}

void ExpressionNode::hash_into(support::FxHasher& h) const noexcept {
    // The kind goes in first, so kinds that hash the same payload (Fluent and Not) still differ.
    h.add(static_cast<std::uint64_t>(kind_));
    switch (kind_) {
        case NodeKind::Bool: h.add(as_bool() ? 1 : 0); break;
        case NodeKind::Int: h.add(as_int().hash()); break;
        case NodeKind::Rational: h.add(as_rational().hash()); break;
        case NodeKind::Fluent:
        case NodeKind::Not: h.add(std::get<3>(payload_)); break;
        case NodeKind::Object: {
            const auto& s = object_name();
            h.add_bytes(s.data(), s.size());
            h.add(0xff);  // terminator, so "ab"+"c" and "a"+"bc" differ
            break;
        }
        default: {
            auto ops = operands();
            // Only list operators have a variable operand count. Adding it keeps lists of
            // different lengths from running into the data of the node hashed next.
            if (is_list_operator(kind_)) h.add(ops.size());
            for (NodeIndex i : ops) h.add(i);
        }
    }
}

namespace {
// 24 bytes hold the 20 digits of the largest 64-bit value. to_chars writes no terminator, so only
// up to res.ptr is appended.
void append_uint(std::string& out, std::uint64_t v) {
    char buf[24];
    auto res = std::to_chars(buf, buf + sizeof buf, v);
    out.append(buf, res.ptr);
}
}  // namespace

// Writes 3/4 as "Ratio { numer: 3, denom: 4 }".
void rational_debug_into(std::string& out, const Rational& r) {
    out += "Ratio { numer: ";
    out += r.numer().to_string();
    out += ", denom: ";
    out += r.denom().to_string();
    out += " }";
}

void quote_string_into(std::string& out, std::string_view s) {
    static const char* hex = "0123456789abcdef";
    out += '"';
    std::size_t i = 0;
    while (i < s.size()) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        // Decode one UTF-8 scalar (invalid bytes are taken as single code points).
        std::uint32_t cp = c;
        std::size_t len = 1;
        // A lead byte decodes as multi-byte only if enough bytes follow it; otherwise it stays one
        // code point with len 1. For example, 0xc3 0xa9 gives (0x03 << 6) | 0x29 = 0xe9 with len
        // 2.
        if (c >= 0xc0 && c < 0xe0 && i + 1 < s.size()) cp = ((c & 0x1f) << 6) | (s[i + 1] & 0x3f), len = 2;
        else if (c >= 0xe0 && c < 0xf0 && i + 2 < s.size())
            cp = ((c & 0x0f) << 12) | ((s[i + 1] & 0x3f) << 6) | (s[i + 2] & 0x3f), len = 3;
        else if (c >= 0xf0 && i + 3 < s.size())
            cp = ((c & 0x07) << 18) | ((s[i + 1] & 0x3f) << 12) | ((s[i + 2] & 0x3f) << 6) | (s[i + 3] & 0x3f),
            len = 4;
        // Quote, backslash, newline, carriage return, tab and NUL get short escapes; all other
        // code points are tested below.
        switch (cp) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            case 0: out += "\\0"; break;
            default:
                // Control characters (C0, DEL, C1) and the line/paragraph separators are
                // not printable: write them as \u{hex}.
                if (cp < 0x20 || cp == 0x7f || (cp >= 0x80 && cp < 0xa0) || cp == 0x2028 || cp == 0x2029 ||
                    cp == 0xad || (cp >= 0x200b && cp <= 0x200f) || cp == 0xfeff) {
                    out += "\\u{";
                    bool started = false;
                    for (int shift = 20; shift >= 0; shift -= 4) {
                        unsigned d = (cp >> shift) & 0xf;
                        if (d || started || shift == 0) out += hex[d], started = true;
                    }
                    out += '}';
                } else {
                    // Copies the original len bytes, so a printable multi-byte character stays as
                    // its raw UTF-8.
                    out.append(s.substr(i, len));
                }
        }
        i += len;
    }
    out += '"';
}

// Writes "Kind(payload)". For example, Plus over positions 0 and 1 gives "Plus([0, 1])", Minus
// gives "Minus(0, 1)", and Not of 2 gives "Not(2)".
void ExpressionNode::debug_into(std::string& out) const {
    out += node_kind_name(kind_);
    out += '(';
    switch (kind_) {
        case NodeKind::Bool: out += as_bool() ? "true" : "false"; break;
        case NodeKind::Int: out += as_int().to_string(); break;
        case NodeKind::Rational: rational_debug_into(out, as_rational()); break;
        case NodeKind::Fluent:
        case NodeKind::Not: append_uint(out, std::get<3>(payload_)); break;
        case NodeKind::Object: quote_string_into(out, object_name()); break;
        case NodeKind::And:
        case NodeKind::Or:
        case NodeKind::Plus:
        case NodeKind::Times: {
            out += '[';
            bool first = true;
            for (NodeIndex i : operands()) {
                if (!first) out += ", ";
                first = false;
                append_uint(out, i);
            }
            out += ']';
            break;
        }
        // Only the binary operators reach here, and each holds exactly two operands.
        default: {
            auto ops = operands();
            append_uint(out, ops[0]);
            out += ", ";
            append_uint(out, ops[1]);
        }
    }
    out += ')';
}

std::string ExpressionNode::debug() const {
    std::string out;
    debug_into(out);
    return out;
}

void hash_expr(support::FxHasher& h, std::span<const ExpressionNode> expr) noexcept {
    // The node count goes first, so an expression and a longer one it starts with hash
    // differently.
    h.add(expr.size());
    for (const auto& n : expr) n.hash_into(h);
}

// FlatExprHash returns this value for both spans and vectors, so a span lookup lands on the same
// bucket as a stored vector.
std::uint64_t expr_hash(std::span<const ExpressionNode> expr) noexcept {
    support::FxHasher h;
    hash_expr(h, expr);
    return h.finish();
}

// Prints, for example, "[Bool(true), Not(0)]".
void debug_text_into(std::string& out, std::span<const ExpressionNode> expr) {
    out += '[';
    bool first = true;
    for (const auto& n : expr) {
        if (!first) out += ", ";
        first = false;
        n.debug_into(out);
    }
    out += ']';
}

std::string debug_text(std::span<const ExpressionNode> expr) {
    std::string out;
    debug_text_into(out, expr);
    return out;
}

// List operators accept any operand count, including none. "not" uses only the first operand, and
// the binary kinds use only the first two.
ExpressionNode make_operator(std::string_view kind, std::vector<NodeIndex> operands) {
    auto need = [&](std::size_t n) {
        QV_REQUIRE(operands.size() >= n, "operator \"" + std::string(kind) + "\" needs at least " +
                                             std::to_string(n) + " operand(s), got " +
                                             std::to_string(operands.size()));
    };
    if (kind == "+") return ExpressionNode::list(NodeKind::Plus, std::move(operands));
    if (kind == "*") return ExpressionNode::list(NodeKind::Times, std::move(operands));
    if (kind == "and") return ExpressionNode::list(NodeKind::And, std::move(operands));
    if (kind == "or") return ExpressionNode::list(NodeKind::Or, std::move(operands));
    if (kind == "not") {
        need(1);
        return ExpressionNode::negation(operands[0]);
    }
    NodeKind k;
    if (kind == "==") k = NodeKind::Equals;
    else if (kind == "<=") k = NodeKind::LE;
    else if (kind == "<") k = NodeKind::LT;
    else if (kind == "-") k = NodeKind::Minus;
    else if (kind == "/") k = NodeKind::Div;
    else raise(ErrorKind::ValueError, "Unknown operator: " + std::string(kind));
    // For example, make_operator("-", {4}) fails with "operator \"-\" needs at least 2 operand(s),
    // got 1".
    need(2);
    return ExpressionNode::binary(k, operands[0], operands[1]);
}

Rational get_rational_from_expression_node(const ExpressionNode& node) {
    // Only Int and Rational count as numbers; Bool and every other kind take the ValueError
    // branch.
    switch (node.kind()) {
        case NodeKind::Int: return Rational(node.as_int());
        case NodeKind::Rational: return node.as_rational();
        default: raise(ErrorKind::ValueError, "Expected a number!");
    }
}

}  // namespace quorvane
