// _quorvel_testing: a module for the tests only, never installed. It builds
// core errors of every variant and raises them through the module's
// conversion, and exercises the binding layer's argument matcher, catch-all
// and native classes.
#include <stdexcept>
#include <string>
#include <vector>

#include "bindings/errors.h"
#include "bindings/module_init.h"
#include "bindings/results.h"
#include "planner/planner.h"
#include "base/internal_failure.h"
#include "sql/dialect.h"
#include "sql/row_functions.h"
#include "source_sets/relation_handover.h"
#include "sql/statement_parsing.h"
#include "vsql/printer.h"
#include "vpy/convert.h"
#include "vpy/module.h"
#include "vpy/type.h"

namespace {

using quorvel::ErrorKind;
using quorvel::RewriteError;

// Tries each value from 0 to kErrorKindCount - 1, so it relies on the enumerators being numbered
// without gaps. The match is exact and on the name, such as "UnknownTable", not on the snake_case
// text. An unknown name ends in a ValueError, which is why no return follows the loop.
ErrorKind kind_named(std::string_view name) {
    for (int i = 0; i < quorvel::kErrorKindCount; ++i) {
        const auto kind = static_cast<ErrorKind>(i);
        if (quorvel::kind_name(kind) == name) return kind;
    }
    vpy::raise_value_error("no error kind named " + std::string(name));
}

// Searches the kOnFailKinds table, so a kind added there can be named by a test without a change
// here. The function text is passed along whatever the tag.
quorvel::Resolution resolution_named(std::string_view name, std::string function) {
    for (const quorvel::OnFailKind& kind : quorvel::kOnFailKinds)
        if (kind.variant == name) return quorvel::Resolution::of(kind.tag, std::move(function));
    vpy::raise_value_error("no resolution named " + std::string(name));
}

// Matches the variant name exactly. "Empty" ignores the payload; the other three carry it as the
// clause name or the offending text.
quorvel::PolicyParseError policy_parse_error(std::string_view variant, std::string payload) {
    using quorvel::PolicyParseError;
    if (variant == "Empty") return PolicyParseError::empty();
    if (variant == "MissingClause") return PolicyParseError::missing_clause(payload);
    if (variant == "InvalidResolution") return PolicyParseError::invalid_resolution(std::move(payload));
    if (variant == "InvalidSyntax") return PolicyParseError::invalid_syntax(std::move(payload));
    vpy::raise_value_error("no policy parse error named " + std::string(variant));
}

// variant: "Sql:<Tokenizer|Parser|RecursionLimit>", "ExpectedSingleStatement",
// "ParseUnsupported", "PolicyParse:<variant>", "Catalog", "Unsupported",
// "UnsupportedResolution:<resolution>"; `kind` names an ErrorKind for Catalog
// and Unsupported; `text` is the message, payload or function name.
RewriteError build_error(std::string_view variant, std::string_view kind, std::string text) {
    // Splits at the first colon: "Sql:Tokenizer" gives head "Sql" and tail "Tokenizer". Without a
    // colon find returns npos, and substr(0, npos) is the whole text, so "Catalog" is all head.
    // Both parts are views into variant.
    const auto split = variant.find(':');
    const std::string_view head = variant.substr(0, split);
    // The npos case needs its own branch: npos + 1 wraps round to 0, and substr(0) would make the
    // tail of "Catalog" be "Catalog" again.
    const std::string_view tail = split == std::string_view::npos ? "" : variant.substr(split + 1);
    if (head == "Sql") {
        vsql::ParseError error;
        // Parser is the fallback, so a tail other than the two tested names, an empty one
        // included, gives a Parser error and no ValueError.
        error.kind = tail == "Tokenizer"        ? vsql::ParseError::Kind::Tokenizer
                     : tail == "RecursionLimit" ? vsql::ParseError::Kind::RecursionLimit
                                                : vsql::ParseError::Kind::Parser;
        error.message = std::move(text);
        return RewriteError(quorvel::SqlParseError::from_sql(std::move(error)));
    }
    if (head == "ExpectedSingleStatement") return RewriteError(quorvel::SqlParseError::expected_single_statement());
    if (head == "ParseUnsupported") return RewriteError(quorvel::SqlParseError::unsupported(std::move(text)));
    if (head == "PolicyParse") return RewriteError(policy_parse_error(tail, std::move(text)));
    if (head == "Catalog") {
        // Only the kind and the message come from the caller. The fixed values fill the table,
        // column, constraint and validation phase, so a converted catalog error has every optional
        // detail present.
        return quorvel::catalog_error(kind_named(kind), std::move(text), "t", "c", "sum(t.c) > 1", "phase");
    }
    if (head == "Unsupported") return RewriteError(quorvel::UnsupportedError{kind_named(kind), std::move(text)});
    // Here the tail picks the resolution and text serves as its function name, not as a message.
    if (head == "UnsupportedResolution") return RewriteError(resolution_named(tail, std::move(text)));
    vpy::raise_value_error("no rewrite error variant named " + std::string(variant));
}

// Shared by the raising and the converting function, which read the values by position: 0 is
// variant, 1 is kind, 2 is text. No parameter has a default, so a caller passes kind even for
// variants that ignore it.
constexpr vpy::Param kRaiseParams[] = {{"variant"}, {"kind"}, {"text"}};
// There is no return statement because the binding's raise function leaves by an exception.
// build_error runs first, so a wrong variant or kind name shows up as a ValueError and not as the
// rewrite error under test.
vpy::Ref raise_rewrite_error(PyObject*, const vpy::Args& args) {
    quorvel::bindings::raise_rewrite_error(
        build_error(args.text(0), args.text(1), std::string(args.text(2))));
}
constexpr vpy::Function kRaiseRewriteError{"raise_rewrite_error", kRaiseParams, &raise_rewrite_error};

// Takes the same arguments as raise_rewrite_error but hands the converted error back as a value,
// so a test can inspect the conversion apart from the raising.
vpy::Ref convert_rewrite_error(PyObject*, const vpy::Args& args) {
    return quorvel::bindings::rewrite_error_to_py(
        build_error(args.text(0), args.text(1), std::string(args.text(2))));
}
constexpr vpy::Function kConvertRewriteError{"convert_rewrite_error", kRaiseParams, &convert_rewrite_error};

constexpr vpy::Param kPolicyParseParams[] = {{"variant"}, {"payload"}};
// Uses the conversion for a bare PolicyParseError. The same error wrapped in a RewriteError is
// reached through raise_rewrite_error with "PolicyParse:" before the variant.
vpy::Ref raise_policy_parse_error(PyObject*, const vpy::Args& args) {
    quorvel::bindings::raise_policy_parse_error(policy_parse_error(args.text(0), std::string(args.text(1))));
}
constexpr vpy::Function kRaisePolicyParseError{"raise_policy_parse_error", kPolicyParseParams,
                                               &raise_policy_parse_error};

vpy::Ref convert_policy_parse_error(PyObject*, const vpy::Args& args) {
    return quorvel::bindings::policy_parse_error_to_py(policy_parse_error(args.text(0), std::string(args.text(1))));
}
constexpr vpy::Function kConvertPolicyParseError{"convert_policy_parse_error", kPolicyParseParams,
                                                 &convert_policy_parse_error};

// how: "internal" (the core's internal failure), "fail_on_error",
// "std" (any std::exception), "unknown" (not a std::exception), "bad_alloc".
constexpr vpy::Param kThrowParams[] = {{"how"}, {"message"}};
// Nothing is caught here: the exception has to leave the function so that the binding layer around
// it does the translation. A how that matches no name throws nothing and gives None.
vpy::Ref throw_cpp(PyObject*, const vpy::Args& args) {
    const std::string_view how = args.text(0);
    const std::string message(args.text(1));
    if (how == "internal") quorvel::internal_failure(message);
    // The message becomes the context in front of the error's debug form: "m" gives "m:
    // Unsupported { kind: UnsupportedStatement, message: "x" }".
    if (how == "fail_on_error") quorvel::fail_on_error(message, quorvel::unsupported_statement_error("x"));
    if (how == "std") throw std::logic_error(message);
    // bad_alloc takes no text, so message is dropped. It also derives from std::exception, so a
    // handler that treats it apart has to come before the general one.
    if (how == "bad_alloc") throw std::bad_alloc();
    // An int has no std::exception base, so only a catch (...) can stop it.
    if (how == "unknown") throw 42;
    return vpy::none();
}
constexpr vpy::Function kThrowCpp{"throw_cpp", kThrowParams, &throw_cpp};

// The argument matcher and conversions: returns what each parameter received.
constexpr vpy::Param kEchoParams[] = {{"text"}, {"items", "None"}, {"flag", "False"}, {"label", "None"}};
// The result list follows the order of kEchoParams, and the index in each args call must match
// that array. echo("a") gives ["a", None, False, None].
vpy::Ref echo(PyObject*, const vpy::Args& args) {
    const vpy::Ref result = vpy::checked(PyList_New(0));
    auto append = [&](const vpy::Ref& item) {
        // PyList_Append takes a reference of its own, so the caller's temporary Ref can still drop
        // its one. On failure it returns -1 with the Python error already set, and the throw
        // carries that error out.
        if (PyList_Append(result.get(), item.get()) < 0) vpy::throw_error_already_set();
    };
    append(vpy::str(args.text(0)));
    // No value and an empty list stay distinct: the first comes back as None, the second as [].
    const auto items = args.optional_text_list(1);
    append(items ? vpy::text_list(*items) : vpy::none());
    append(vpy::boolean(args.flag(2, false)));
    const auto label = args.optional_text(3);
    append(label ? vpy::str(*label) : vpy::none());
    return result;
}
constexpr vpy::Function kEcho{"echo", kEchoParams, &echo};

constexpr vpy::Param kPairsParams[] = {{"items"}};
// Pairs each item with itself doubled: ["a", "b"] gives {"a": "aa", "b": "bb"}. Equal items get
// equal values, so a repeated item cannot change what its key maps to.
vpy::Ref pairs(PyObject*, const vpy::Args& args) {
    std::vector<std::pair<std::string, std::string>> map;
    for (const std::string& item : args.text_list(0)) map.emplace_back(item, item + item);
    return vpy::text_dict(map);
}
constexpr vpy::Function kPairs{"pairs", kPairsParams, &pairs};

// Marks one of a PyPlanner's result slots failed, as an internal failure
// raised while its lock is held would: which is "stats", "plans" or
// "followup".
constexpr vpy::Param kFailLockParams[] = {{"planner"}, {"which"}};
vpy::Ref fail_planner_lock(PyObject*, const vpy::Args& args) {
    // This refers to the C++ planner inside the Python argument, not to a copy, so the failed mark
    // is still there when the test next calls a method on the same object.
    quorvel::Planner& planner = vpy::NativeClass<quorvel::Planner>::instance(args.get(0), "fail_planner_lock").value;
    const std::string_view which = args.text(1);
    // The failure must be thrown inside the callback, because that is the code that runs under the
    // lock; thrown anywhere else it would not touch the slot. The injected failure is swallowed
    // afterwards, since the test wants the mark it leaves and not the exception. An exception of
    // another type passes on.
    auto inject = [](auto& lock) {
        try {
            lock.try_with([](auto&) { quorvel::internal_failure("injected"); });
        } catch (const quorvel::InternalFailure&) {
        }
    };
    if (which == "stats") {
        // stats hands out its lock through lock(), while the two slots below have try_with
        // themselves. The generic parameter of inject accepts both.
        inject(planner.stats.lock());
    } else if (which == "plans") {
        inject(planner.policy_plans);
    } else if (which == "followup") {
        inject(planner.ui_followup_sql);
    } else {
        vpy::raise_value_error("no planner lock named " + std::string(which));
    }
    return vpy::none();
}
constexpr vpy::Function kFailPlannerLock{"fail_planner_lock", kFailLockParams, &fail_planner_lock};

// Leaves a follow-up text in the planner's slot, as an edited-rows UPDATE
// rewrite would.
constexpr vpy::Param kStoreFollowupParams[] = {{"planner"}, {"text"}};
vpy::Ref store_followup(PyObject*, const vpy::Args& args) {
    quorvel::Planner& planner = vpy::NativeClass<quorvel::Planner>::instance(args.get(0), "store_followup").value;
    // Goes through the core's own store function and not straight to the slot, so the test does
    // not repeat how the slot is locked and filled.
    quorvel::store_ui_followup_slot(planner.ui_followup_sql, std::string(args.text(1)));
    return vpy::none();
}
constexpr vpy::Function kStoreFollowup{"store_followup", kStoreFollowupParams, &store_followup};

// Our own parse of one statement printed back: the work every transform does
// at the least, timed by the benchmarks beside transform_registered. dialect
// names the grammar ("duckdb" when omitted); a parse error raises ValueError.
// parse_only is the parse alone.
constexpr vpy::Param kParsePrintParams[] = {{"sql"}, {"dialect", "None"}};
// The common first half of parse_print and parse_only, so the two differ by the printing alone and
// their timings can be compared. The caller owns the returned statement.
vsql::StatementPtr parsed_statement(const vpy::Args& args) {
    quorvel::SqlDialect dialect = quorvel::SqlDialect::DuckDb;
    // The dialect is settled before the parse, so an unknown name is reported even when the
    // statement is broken too.
    if (const auto name = args.optional_text(1)) {
        const auto named = quorvel::parse_dialect_name(*name);
        if (!named) vpy::raise_value_error("no dialect named " + std::string(*name));
        dialect = *named;
    }
    auto parsed = quorvel::parse_planner_statement(args.text(0), dialect);
    // The parser's own error is dropped for one fixed message; raise_rewrite_error is the way to
    // look at parse error texts.
    if (!parsed) vpy::raise_value_error("the statement does not parse");
    return std::move(parsed).value();
}
// The temporary statement lives until the end of the full expression, so the tree is still there
// while to_sql reads it.
vpy::Ref parse_print(PyObject*, const vpy::Args& args) { return vpy::str(vsql::to_sql(*parsed_statement(args))); }
constexpr vpy::Function kParsePrint{"parse_print", kParsePrintParams, &parse_print};
vpy::Ref parse_only(PyObject*, const vpy::Args& args) {
    // The result is dropped at once, so the time measured for parse_only includes freeing the
    // tree, as it does for parse_print.
    parsed_statement(args);
    return vpy::none();
}
constexpr vpy::Function kParseOnly{"parse_only", kParsePrintParams, &parse_only};

// The table of relation kinds the aggregate policies' group check reads:
// (kind, what it does to the rows handed on through it) pairs, in the
// table's order.
vpy::Ref relation_kinds(PyObject*, const vpy::Args&) {
    const auto kinds = quorvel::handover_kinds();
    // The list is made at its final length with null slots, so it must not reach Python code
    // before the loop has filled each one. If a step throws halfway, the Ref frees the list, and
    // list deallocation copes with null slots.
    vpy::Ref list = vpy::checked(PyList_New(static_cast<Py_ssize_t>(kinds.size())));
    for (std::size_t i = 0; i < kinds.size(); ++i) {
        vpy::Ref name = vpy::str(kinds[i].name);
        vpy::Ref effect = vpy::str(quorvel::row_effect_name(kinds[i].effect));
        // PyTuple_Pack takes its own references to both strings, so name and effect can be
        // released at the end of the round.
        vpy::Ref pair = vpy::checked(PyTuple_Pack(2, name.get(), effect.get()));
        // PyList_SetItem takes over the pair's reference.
        if (PyList_SetItem(list.get(), static_cast<Py_ssize_t>(i), pair.release()) < 0) vpy::throw_error_already_set();
    }
    return list;
}
constexpr vpy::Function kRelationKinds{"relation_kinds", {}, &relation_kinds};

// The names a dialect's list holds of the functions known to give one value
// per row (lower case, sorted), for the test that asks each engine about them.
constexpr vpy::Param kDialectParams[] = {{"dialect"}};
// The dialect is required here, unlike in parse_print, and an unknown name raises ValueError. The
// names are copied from views into strings because text_list is given a vector of strings.
vpy::Ref one_value_functions(PyObject*, const vpy::Args& args) {
    const auto named = quorvel::parse_dialect_name(args.text(0));
    if (!named) vpy::raise_value_error("no dialect named " + std::string(args.text(0)));
    std::vector<std::string> names;
    for (std::string_view name : quorvel::one_value_function_names(*named)) names.emplace_back(name);
    return vpy::text_list(names);
}
constexpr vpy::Function kOneValueFunctions{"one_value_functions", kDialectParams, &one_value_functions};

// A native class with a constructor, shared and exclusive methods and a getter.
struct Cell {
    // Replaced as a whole by set; get, count, freeze and size only read it.
    std::vector<std::string> items;
};

// Takes no arguments, so a new Cell starts with no items and gets them through set.
constexpr vpy::Constructor<Cell> kCellNew{{}, [](const vpy::Args&) { return Cell{}; }};

constexpr vpy::Param kItemsParams[] = {{"items"}};
// Under a shared borrow self is still a non-const reference, so the compiler will not stop a
// write. A method marked Shared has to keep to reading by itself.
constexpr vpy::Method<Cell> kCellGet{"get", {}, vpy::Borrow::Shared,
                                     [](Cell& self, const vpy::Args&) { return vpy::text_list(self.items); }};
constexpr vpy::Method<Cell> kCellSet{"set", kItemsParams, vpy::Borrow::Exclusive, [](Cell& self, const vpy::Args& a) {
                                         // The argument is converted in full before the
                                         // assignment, so a list that fails to convert leaves the
                                         // old items in place.
                                         self.items = a.text_list(0);
                                         return vpy::none();
                                     }};
// Converts its argument while the shared borrow is in force, so Python code run by that conversion
// would meet a Cell already borrowed. A Cell holding one item gives 3 for count(["b", "c"]).
constexpr vpy::Method<Cell> kCellCount{"count", kItemsParams, vpy::Borrow::Shared,
                                       [](Cell& self, const vpy::Args& a) {
                                           const auto items = a.text_list(0);
                                           return vpy::integer(items.size() + self.items.size());
                                       }};

// Registered with a getter and no constructor; its instances come from Cell.freeze.
struct Frozen {
    std::string value;
};
constexpr vpy::Getter<Frozen> kFrozenValue{"value", [](const Frozen& self) { return vpy::str(self.value); }};
constexpr vpy::Getter<Cell> kCellSize{"size", [](const Cell& self) { return vpy::integer(self.items.size()); }};

// Joins the items with nothing between them, so ["ab", "c"] and ["a", "bc"] both give "abc", and
// an empty Cell gives "". The Frozen has its own text, so a later set on the Cell does not change
// it.
constexpr vpy::Method<Cell> kCellFreeze{"freeze", {}, vpy::Borrow::Shared, [](Cell& self, const vpy::Args&) {
                                            std::string joined;
                                            for (const auto& item : self.items) joined += item;
                                            return vpy::NativeClass<Frozen>::create(Frozen{joined});
                                        }};

void init(vpy::ModuleBuilder& module) {
    // The error type is created first, so it exists before any function that may raise it can be
    // called.
    module.add("QuorvelRewriteError", vpy::Ref::borrow(quorvel::bindings::create_quorvel_rewrite_error_type()));
    module.add_function<kRaiseRewriteError>();
    module.add_function<kConvertRewriteError>();
    module.add_function<kRaisePolicyParseError>();
    module.add_function<kConvertPolicyParseError>();
    module.add_function<kThrowCpp>();
    module.add_function<kEcho>();
    module.add_function<kPairs>();
    module.add_function<kFailPlannerLock>();
    module.add_function<kStoreFollowup>();
    module.add_function<kParsePrint>();
    module.add_function<kParseOnly>();
    module.add_function<kRelationKinds>();
    module.add_function<kOneValueFunctions>();
    // fail_planner_lock and store_followup take a planner object, so this module needs the planner
    // class itself. The result classes go with it, as the planner's last-transform methods return
    // them.
    quorvel::bindings::add_planner_class(module);
    quorvel::bindings::add_result_classes(module);
    module.add("Cell", vpy::Ref::borrow(vpy::ClassBuilder<Cell>("_quorvel_testing.Cell")
                                            .constructor<kCellNew>()
                                            .method<kCellGet>()
                                            .method<kCellSet>()
                                            .method<kCellCount>()
                                            .method<kCellFreeze>()
                                            .getter<kCellSize>()
                                            .build()));
    module.add("Frozen", vpy::Ref::borrow(vpy::ClassBuilder<Frozen>("_quorvel_testing.Frozen")
                                              .getter<kFrozenValue>()
                                              .build()));
}

// Kept at namespace scope so that it outlives the call that initialises the module. Its name has
// to agree with the one in the entry point below.
vpy::ModuleSlot testing_module("_quorvel_testing");

}  // namespace

// Python looks for "PyInit_" followed by the module's name, hence the double underscore. The
// function stands outside the unnamed namespace because the loader must find it as an exported
// symbol.
PyMODINIT_FUNC PyInit__quorvel_testing() { return testing_module.initialise(&init); }
