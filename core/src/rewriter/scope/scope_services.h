// What the strategy rewrites (EXISTS, IN, semijoin filters, limit-first,
// partial push) may call of the scope machinery: the walk over a statement's
// queries, the planning of one SELECT scope and the application of its plan.
// A strategy includes this header and no other of rewriter/scope/ but
// rewrite_context.h, for the context type they share (tools/check_layers
// checks it), so the scope walk's internals stay free to change.
#pragma once

#include "rewriter/scope/scope_plan_application.h"
#include "rewriter/scope/scope_planning.h"
#include "rewriter/scope/scope_walk.h"
#include "rewriter/scope/statement_rewrite.h"

