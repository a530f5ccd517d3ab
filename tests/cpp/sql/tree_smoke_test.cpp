/*
 * Builds a + b by hand, with no parser, and checks that a clone equals it, that three nodes are
 * counted and that a rewrite of the clone leaves the original as it was.
 */
#include <gtest/gtest.h>

#include "vsql/ast.h"
#include "vsql/tree.h"
#include "vsql/visitor.h"

namespace {

struct Renamer : vsql::MutatingVisitor<Renamer> {
    vsql::Walk enter_expr(vsql::ExprPtr& slot) {
        if (auto* id = slot->as<vsql::Identifier>(); id && id->name.value == "a") {
            auto lit = std::make_unique<vsql::Literal>();
            lit->literal_kind = vsql::LiteralKind::Number;
            lit->value = "1";
            // Assigning to the slot destroys the identifier that `id` points to, so `id` must not
            // be used after this line.
            slot = std::move(lit);
        }
        return vsql::Walk::Continue;
    }
};

TEST(TreeSmoke, CloneEqualWalk) {
    auto id = std::make_unique<vsql::Identifier>();
    id->name = vsql::Ident("a");
    auto id2 = std::make_unique<vsql::Identifier>();
    id2->name = vsql::Ident("b");
    vsql::ExprPtr e = std::make_unique<vsql::BinaryExpr>(std::move(id), vsql::BinaryOperator::Plus, std::move(id2));
    auto copy = vsql::clone(*e);
    EXPECT_TRUE(vsql::equal(*e, *copy));
    EXPECT_EQ(vsql::count_nodes(*e), 3u);
    Renamer r;
    r.traverse_expr(copy);
    EXPECT_FALSE(vsql::equal(*e, *copy));
    vsql::Query q;
    auto q2 = vsql::clone(q);
    EXPECT_TRUE(vsql::equal(q, q2));
}

}  // namespace
