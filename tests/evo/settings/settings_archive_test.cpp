/*
 * Round-trips Settings through kel's text archive and checks what reading does beyond restoring
 * members. Reading prepares the data, rebuilds the derived context, accepts UUIDs in several
 * spellings, reads legacy and odd layouts, and refuses unusable records without touching the
 * object it loads into. The helpers build a record with every stored member set (full), load text
 * into a fresh Settings (read), compare the stored members (expect_same_stored_members) and blank
 * the UUIDs written fresh on each save so that two writes can be compared (uuid_at,
 * without_uuids). Several tests edit the saved text at known places, so they depend on the order
 * in which the record writes its members. The last test covers the per-thread progress receiver
 * that saving and loading notify.
 */
#include <cmath>
#include <cctype>
#include <limits>
#include <thread>
#include <sstream>
#include <string>
#include <vector>

#include <boost/archive/text_iarchive.hpp>
#include <boost/property_tree/ptree_serialization.hpp>
#include <boost/uuid/uuid.hpp>
#include <boost/uuid/uuid_io.hpp>
#include <boost/uuid/uuid_serialize.hpp>
#include <gtest/gtest.h>

#include "evo/settings/serialize_progress.hpp"
#include "evo/settings/settings.hpp"
#include "kel/archive.hpp"
#include "settings_fixture.hpp"

namespace {

using evo::Settings;
using settings_test::formula;
using settings_test::make;

// Used both as a missing data value and as an unusable operator cost.
constexpr double nan_ = std::numeric_limits<double>::quiet_NaN();

/// A record with something in every stored member.
Settings full() {
    // Two series over x, y and z; the first carries a NaN in z, so the comparison has to treat NaN
    // as equal to NaN.
    Settings s = make({"x", "y", "z"}, {{{1, 2, 3, 4}, {2, 4, 6, 8}, {1, nan_, 1, 0}}, {{5, 6}, {10, 12}, {0, 1}}});
    s.name = "full record";
    s.set_data_mode(3);
    s.set_weight_expression("x + 1");
    s.properties.put("client.note", "two words");
    s.variable_options[1].smooth_amount = 0.25;
    s.variable_options[2].normalized = true;
    s.variable_options[2].normalized_scale = "2";
    s.variable_options[3].missing = true;
    s.variable_options[3].missing_method = evo::Missing_method::previous_row;
    s.function_options.resize(1);
    s.function_options[0].ops[math::op::exp].enabled = true;
    // An empty row and a row holding one empty string, so that both shapes must survive the
    // archive.
    s.string_table = {{"a", "b c"}, {}, {""}};
    s.set_target(formula(s, "y = f0(x) + f1(z)"), true);
    s.fitness_metric = 7;
    s.max_expression_size = 31;
    s.predictor_size = 29;
    s.island_count = 5;
    // Larger than a 32-bit integer can hold, so the count has to be written and read at full
    // width.
    s.evaluations.reset(123456789012LL);
    return s;
}

// Loads into a default Settings; load_text throws on text it cannot use.
Settings read(const std::string& text) {
    Settings s;
    kel::load_text(text, s);
    return s;
}

// Compares only what the record writes. Hash, working data and subsets are rebuilt on reading and
// are checked by the tests themselves.
void expect_same_stored_members(const Settings& a, const Settings& b) {
    EXPECT_EQ(a.name, b.name);
    EXPECT_EQ(a.properties, b.properties);
    EXPECT_EQ(a.variable_options, b.variable_options);
    EXPECT_EQ(a.function_options, b.function_options);
    EXPECT_EQ(a.string_table, b.string_table);
    EXPECT_EQ(a.target, b.target);
    EXPECT_EQ(a.fitness_metric, b.fitness_metric);
    EXPECT_EQ(a.max_expression_size, b.max_expression_size);
    EXPECT_EQ(a.predictor_size, b.predictor_size);
    EXPECT_EQ(a.island_count, b.island_count);
    EXPECT_EQ(a.evaluations.value(), b.evaluations.value());
    ASSERT_EQ(a.data.series.size(), b.data.series.size());
    // Cells are walked with a's column and row counts for both records; the series counts were
    // asserted equal just above.
    for (std::size_t s = 0; s < a.data.series.size(); ++s)
        for (int c = 0; c < a.data.columns(); ++c)
            for (int r = 0; r < a.data.series[s].rows(); ++r) {
                const double x = a.data.series[s].x[c][r], y = b.data.series[s].x[c][r];
                // A plain == would fail for the NaN cells, since NaN never equals itself.
                EXPECT_TRUE(x == y || (std::isnan(x) && std::isnan(y)));
            }
    // The statistics are recomputed on reading, so equality here means they come out the same from
    // the same values.
    EXPECT_EQ(a.data.x_stats, b.data.x_stats);
    EXPECT_EQ(a.context.variable_names, b.context.variable_names);
    EXPECT_EQ(a.context.ops, b.context.ops);
    EXPECT_EQ(a.context.op_complexities, b.context.op_complexities);
    EXPECT_EQ(a.context.num_functions, b.context.num_functions);
    EXPECT_EQ(a.context.function_context.size(), b.context.function_context.size());
}

/// Whether `text` holds a random (version 4) UUID in its lower-case
/// 36-character form at `pos`.
bool uuid_at(const std::string& text, std::size_t pos) {
    // 'h' stands for any lower-case hex digit, '4' and '-' must appear literally, and 'V' must be
    // one of 8, 9, a or b. Upper-case digits therefore fail.
    static const char shape[] = "hhhhhhhh-hhhh-4hhh-Vhhh-hhhhhhhhhhhh";
    // Too few characters left for a whole UUID, so no match.
    if (pos + 36 > text.size()) return false;
    for (std::size_t i = 0; i < 36; ++i) {
        const char c = text[pos + i];
        const bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
        const char want = shape[i];
        if (want == 'h' ? !hex : want == 'V' ? std::string("89ab").find(c) == std::string::npos : c != want)
            return false;
    }
    return true;
}

/// The archive with both UUID texts blanked.
std::string without_uuids(const std::string& text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        // A UUID is replaced only when a space precedes it and another follows it. Skipping 36
        // characters leaves that following space to be copied on the next pass, so " <uuid> <uuid>
        // " becomes " U U ", the text test 215 searches for.
        if (text[i] == ' ' && uuid_at(text, i + 1) && i + 37 < text.size() && text[i + 37] == ' ') {
            out += " U";
            i += 36;
        } else {
            out += text[i];
        }
    }
    return out;
}


TEST(SettingsArchive, ReadingBackKeepsEveryStoredMember) {
    const Settings s = full();
    const std::string text = kel::save_text(s);
    const Settings back = read(text);
    expect_same_stored_members(s, back);
    // Reading prepares: the received data get new statistics and a new hash,
    // the working data and the subsets are rebuilt.
    EXPECT_NE(back.data.hash, s.data.hash);
    EXPECT_EQ(back.working_data.rows(), s.working_data.rows());
    EXPECT_EQ(back.training_data.rows(), s.training_data.rows());
    EXPECT_EQ(back.context.max_history_offset, s.context.max_history_offset);
    // And the record writes the same way again, UUIDs apart.
    EXPECT_EQ(without_uuids(kel::save_text(back)), without_uuids(text));
}

TEST(SettingsArchive, EveryWriteCarriesTwoFreshUuids) {
    const Settings s;
    // The record is the same for both saves, so any difference can come only from the UUIDs.
    const std::string a = kel::save_text(s), b = kel::save_text(s);
    EXPECT_NE(a, b);
    EXPECT_EQ(without_uuids(a), without_uuids(b));
    EXPECT_NE(without_uuids(a).find(" U U "), std::string::npos);
    expect_same_stored_members(s, read(a));
}

// The first members of the record, as a client built with Boost declares
// them: the UUIDs are boost::uuids::uuid members.
struct Client_head {
    // Declared in the order the record starts, name and then the two UUIDs, so Boost's reader
    // consumes exactly the head of our archive and stops.
    std::string name;
    boost::uuids::uuid first{}, second{};

    template <class Archive>
    void serialize(Archive& ar, unsigned) {
        ar & name & first & second;
    }
};

TEST(SettingsArchive, UuidsAreBareThirtySixCharacterTokens) {
    Settings s;
    s.name = "uuids";
    const std::string ours = kel::save_text(s);
    // The text as written up to and including the name "uuids", which is preceded by its length 5.
    const std::string head = "22 serialization::archive 9 0 0 5 uuids ";
    ASSERT_EQ(ours.rfind(head, 0), 0u) << ours.substr(0, 80);
    // 74 characters: two 36-character UUIDs, each followed by one space, with no length in front
    // of either.
    const std::string two = ours.substr(head.size(), 74);
    EXPECT_TRUE(uuid_at(two, 0) && two[36] == ' ' && uuid_at(two, 37) && two.size() == 74 && two[73] == ' ')
        << ours.substr(0, 140);
    // Everything the record writes after the two UUIDs, reused below to splice in other UUID
    // texts.
    const std::string rest = ours.substr(head.size() + 74);

    // Hand-written UUIDs, in either case, load; what follows them is ours.
    for (const std::string uuids : {"634631bf-0d3e-4c4c-9b3a-2f0e4f0b9a11 00000000-0000-0000-0000-000000000000 ",
                                    "634631BF-0D3E-4C4C-9B3A-2F0E4F0B9A11 FFFFFFFF-FFFF-FFFF-FFFF-FFFFFFFFFFFF "}) {
        Settings back;
        ASSERT_NO_THROW(kel::load_text(head + uuids + rest, back)) << uuids;
        EXPECT_EQ(back.name, "uuids");
        expect_same_stored_members(s, back);
    }
    // A length in front of them is not part of the record.
    Settings refused("kept");
    // The UUIDs written with a length prefix, the way a string would be written, must throw and
    // leave the target's name as it was.
    EXPECT_ANY_THROW(kel::load_text(head + "36 634631bf-0d3e-4c4c-9b3a-2f0e4f0b9a11 "
                                           "36 634631bf-0d3e-4c4c-9b3a-2f0e4f0b9a11 " + rest, refused));
    EXPECT_EQ(refused.name, "kept");

    // Boost's own reader with boost::uuids::uuid members reads our bytes...
    std::istringstream is(ours);
    // Boost's reader is given kel's archive locale and no_codecvt, so it parses the numbers and
    // text the same way kel wrote them.
    is.imbue(kel::archive_locale());
    boost::archive::text_iarchive ar(is, boost::archive::no_codecvt);
    Client_head client;
    ar >> client;
    EXPECT_EQ(client.name, "uuids");
    // The first UUID read this way has the random-number-based version, and it differs from the
    // second.
    EXPECT_EQ(client.first.version(), boost::uuids::uuid::version_random_number_based);
    EXPECT_NE(client.first, client.second);
    // ...and what its writer puts there is what we read.
    client.first = client.second = boost::uuids::uuid{};
    // Written by kel's saver from Boost UUID members (zeroed here); trailing whitespace is trimmed
    // and a single space put back before our remainder.
    std::string theirs = kel::save_text(client);
    while (!theirs.empty() && std::isspace(static_cast<unsigned char>(theirs.back()))) theirs.pop_back();
    Settings back;
    ASSERT_NO_THROW(kel::load_text(theirs + " " + rest, back)) << theirs;
    expect_same_stored_members(s, back);
}

TEST(SettingsArchive, ReadingRaisesTheHistoryDepthOfAHistoryTarget) {
    Settings s = make({"x", "y"}, {{{1, 2, 3, 4, 5, 6}, {1, 2, 3, 4, 5, 6}}});
    // delay(x, 1) reaches one row back, while the stored history depth is forced to 0.
    s.target = formula(s, "y = f(delay(x, 1))");
    s.context.max_history_offset = 0;
    const Settings back = read(kel::save_text(s));
    // Reading computes the depth from the target again, raising it to 1, and all six rows stay in
    // training.
    EXPECT_EQ(back.context.max_history_offset, 1);
    EXPECT_EQ(back.training_data.rows(), 6);
}

TEST(SettingsArchive, TheSecondFitnessMetricWins) {
    Settings s = full();
    s.fitness_metric = 13;
    std::string text = kel::save_text(s);
    // The last five stored numbers: fitness metric, expression size, predictor size, island count
    // and evaluations. Only this later copy of the metric is edited, and reading takes it.
    const std::string tail = " 13 31 29 5 123456789012";
    const std::size_t at = text.rfind(tail);
    ASSERT_NE(at, std::string::npos);
    text.replace(at, tail.size(), " 9 31 29 5 123456789012");
    EXPECT_EQ(read(text).fitness_metric, 9);
}

TEST(SettingsArchive, BoostsOwnReaderReadsOurRecord) {
    const Settings s = full();
    const std::string text = kel::save_text(s);
    // The record starts with the standard header of a Boost text archive, so Boost's reader can
    // parse it from the first character.
    ASSERT_EQ(text.rfind("22 serialization::archive 9 ", 0), 0u);
    std::istringstream is(text);
    is.imbue(kel::archive_locale());
    boost::archive::text_iarchive ar(is, boost::archive::no_codecvt);
    Settings back;
    // Settings read through Boost's archive directly, not kel::load_text, must still restore every
    // stored member.
    ar >> back;
    expect_same_stored_members(s, back);
}

TEST(SettingsArchive, PropertiesHaveTheLayoutOfTheTreeArchive) {
    Settings s;
    s.set_data_mode(1);
    s.properties.put("a.b.c", "deep");
    // add creates a second node under the same key, so the written layout must keep duplicates and
    // their order.
    s.properties.add("a.b.c", "twice");
    const std::string ours = kel::save_text(s);
    // Boost's own tree serialisation, written alone, appears verbatim.
    std::string tree = kel::save_text(s.properties);
    // The header is removed and trailing whitespace trimmed so that the standalone tree text can
    // be searched for inside the full record.
    tree.erase(0, std::string("22 serialization::archive 9 ").size());
    while (!tree.empty() && std::isspace(static_cast<unsigned char>(tree.back()))) tree.pop_back();
    EXPECT_NE(ours.find(tree), std::string::npos) << ours << "\n" << tree;
    EXPECT_EQ(read(ours).properties, s.properties);
}

/// One Variable_options item as the record writes it, class header included.
std::string item_text(const evo::Variable_options& v) {
    // Header removed and trailing whitespace trimmed, the same way as for the properties tree.
    std::string t = kel::save_text(v);
    t.erase(0, std::string("22 serialization::archive 9 ").size());
    while (!t.empty() && std::isspace(static_cast<unsigned char>(t.back()))) t.pop_back();
    return t;
}

TEST(SettingsArchive, LegacyVariableOptionsDropTheWeightFields) {
    Settings s = make({"x"}, {{{1, 2, 3}}});
    // Two default option entries, so the list holds one item with a class header and a later item
    // without one.
    s.variable_options.resize(2);
    const std::string text = kel::save_text(s);
    const std::string current = item_text(evo::Variable_options{});
    ASSERT_NE(text.find(current), std::string::npos);
    const struct {
        std::string item;
        std::string smooth_weight;
    } cases[] = {
        // Version 0: no smooth_weight.
        {"0 0 1 2.5e-01 3 t*2 1 3 1 2 3 x*2", "<none>"},
        {"0 1 1 2.5e-01 3 t*2 4 w(x) 1 3 1 2 3 x*2", "w(x)"},
    };
    for (const auto& c : cases) {
        std::string legacy = text;
        legacy.replace(legacy.find(current), current.size(), c.item);
        // Later items of the list carry no class header.
        const std::string later = current.substr(4);
        const std::string old_later = c.item.substr(4);
        // The search starts after the replaced first item, so it finds the second item and not the
        // first one again.
        legacy.replace(legacy.find(later, legacy.find(c.item) + c.item.size()), later.size(), old_later);
        const Settings back = read(legacy);
        ASSERT_EQ(back.variable_options.size(), 2u);
        // Fields an old item lacks come out at their defaults: outliers off with factor 2,
        // normalisation off, filter "1".
        for (const auto& v : back.variable_options) {
            EXPECT_TRUE(v.smooth);
            EXPECT_EQ(v.smooth_amount, 0.25);
            EXPECT_EQ(v.smooth_along, "t*2");
            EXPECT_EQ(v.smooth_weight, c.smooth_weight);
            EXPECT_TRUE(v.missing);
            EXPECT_EQ(v.missing_method, evo::Missing_method::column_mean);
            EXPECT_FALSE(v.outliers);
            EXPECT_EQ(v.outliers_factor, 2.0);
            EXPECT_FALSE(v.normalized);
            EXPECT_EQ(v.normalized_offset, "<none>");
            EXPECT_EQ(v.normalized_scale_effective, 1.0);
            EXPECT_FALSE(v.filter);
            EXPECT_EQ(v.filter_expression, "1");
        }
    }
}

TEST(SettingsArchive, OperatorListsOfAnotherLengthBecome83Entries) {
    evo::Function_options f;
    // 80 entries, fewer than the 83 the current list holds; entry 3 gets a cost that is not a
    // number.
    f.ops.assign(80, evo::Op_options{true, 7});
    f.ops[3].complexity = nan_;
    evo::Function_options back;
    kel::load_text(kel::save_text(f), back);
    ASSERT_EQ(back.ops.size(), 83u);
    // The three padded entries come out disabled with cost 0.
    for (int i = 80; i < 83; ++i) EXPECT_EQ(back.ops[static_cast<std::size_t>(i)], (evo::Op_options{false, 0}));
    EXPECT_EQ(back.ops[0], (evo::Op_options{true, 7}));
    // A cost that is not a number falls back to the operator's default.
    EXPECT_EQ(back.ops[3].complexity, 1.0);
    // 90 entries, more than 83, are cut down to 83.
    f.ops.assign(90, evo::Op_options{true, 2});
    kel::load_text(kel::save_text(f), back);
    EXPECT_EQ(back.ops.size(), 83u);
}

TEST(SettingsArchive, FunctionListsAreBroughtInLineWithTheTarget) {
    Settings s = make({"x", "y"}, {{{1, 2}, {3, 4}}});
    s.set_target(formula(s, "y = f(x)"), true);
    // Three option entries for a target that calls only one function.
    s.function_options.resize(3);
    s.function_options[0].ops[math::op::tan].enabled = true;
    const Settings back = read(kel::save_text(s));
    // Reading trims the options to the one function the target calls and keeps the tan setting of
    // the entry that stays.
    ASSERT_EQ(back.function_options.size(), 1u);
    EXPECT_EQ(back.context.function_context.size(), 1u);
    EXPECT_TRUE(back.function_options[0].ops[math::op::tan].enabled);

    s.function_options.resize(1);
    // The function contexts are cleared and the stored count set to 4, both out of line with the
    // target.
    s.context.function_context.clear();
    s.context.num_functions = 4;
    const Settings repaired = read(kel::save_text(s));
    EXPECT_EQ(repaired.context.num_functions, 1);
    ASSERT_EQ(repaired.context.function_context.size(), 1u);
    // The single context is rebuilt from the call f(x), so its argument is named x.
    EXPECT_EQ(repaired.context.function_context[0].variable_names, (std::vector<std::string>{"x"}));

    // Without a call to rebuild from, the count is cut to the contexts held.
    s.target = formula(s, "y = x");
    s.context.num_functions = 7;
    // The contexts were cleared at 396, so the count is cut to zero.
    EXPECT_EQ(read(kel::save_text(s)).context.num_functions, 0);
}

TEST(SettingsArchive, UnusableRecordsRaiseOneErrorAndChangeNothing) {
    Settings base = full();
    // Each bad record is a copy of full() with one member changed and then saved.
    const auto with = [&](auto change) {
        Settings s = base;
        change(s);
        return kel::save_text(s);
    };
    const std::string bad[] = {
        with([](Settings& s) { s.max_expression_size = 0; }),
        with([](Settings& s) { s.max_expression_size = 1 << 30; }),
        with([](Settings& s) { s.predictor_size = -4; }),
        with([](Settings& s) { s.target.args[1].args[0].op.misc_index = 5000; }),
    };
    for (const std::string& text : bad) {
        Settings kept("kept");
        // The error type is Settings_error in each case, and the target keeps its name and its
        // empty function options.
        EXPECT_THROW(kel::load_text(text, kept), evo::Settings_error);
        EXPECT_EQ(kept.name, "kept");
        EXPECT_TRUE(kept.function_options.empty());
    }
}

TEST(SettingsArchive, TruncatedAndCorruptRecordsLeaveTheSettingsAlone) {
    const std::string text = kel::save_text(full());
    std::vector<std::string> broken;
    // About 37 prefixes, from the empty text upward, each at least one character shorter than the
    // whole record.
    for (std::size_t cut = 0; cut < text.size(); cut += text.size() / 37 + 1) broken.push_back(text.substr(0, cut));
    // Without the last number; a number cut short would still read.
    broken.push_back(text.substr(0, text.rfind(" 123456789012")));
    // A forged count of properties, and of the string table.
    std::string forged = text;
    // The offset lies just past the header, the 11-character name and the two 37-character UUID
    // tokens; the comparison below checks the six characters there before they are overwritten.
    const std::size_t props = std::string("22 serialization::archive 9 0 0 11 full record ").size() + 2 * 37;
    EXPECT_EQ(forged.compare(props, 6, "0 0 2 "), 0) << forged.substr(props, 20);
    // A huge forged count must throw before it is acted on.
    forged.replace(props, 6, "0 0 999999999 ");
    broken.push_back(forged);
    for (const std::string& t : broken) {
        Settings kept("kept");
        // A value the load would overwrite, to show that a failed load leaves it alone.
        kept.fitness_metric = 3;
        EXPECT_ANY_THROW(kel::load_text(t, kept)) << t.size();
        EXPECT_EQ(kept.name, "kept");
        EXPECT_EQ(kept.fitness_metric, 3);
        EXPECT_TRUE(kept.variable_options.empty());
    }
}

TEST(SettingsArchive, DeeplyNestedPropertiesAreRefused) {
    Settings s;
    std::string path = "k";
    // 201 levels of nesting.
    for (int i = 0; i < 200; ++i) path += ".k";
    s.properties.put(path, "v");
    Settings kept("kept");
    // Deep nesting throws std::length_error, and the target keeps its name.
    EXPECT_THROW(kel::load_text(kel::save_text(s), kept), std::length_error);
    EXPECT_EQ(kept.name, "kept");
    // Sixty levels are fine.
    Settings shallow;
    // 119 characters hold "k" followed by 59 ".k", which makes 60 levels.
    shallow.properties.put(path.substr(0, 119), "v");
    EXPECT_EQ(read(kel::save_text(shallow)).properties, shallow.properties);
}

TEST(SettingsArchive, OddOptionValuesLoadAndPrepareSafely) {
    Settings s = make({"x", "y"}, {{{1, 2, 3, 4}, {1, nan_, 3, 4}}});
    s.variable_options[2].missing = true;
    // 42 is no listed method; it is kept as it is on loading and named "UNKNOWN".
    s.variable_options[2].missing_method = static_cast<evo::Missing_method>(42);
    s.variable_options[1].outliers = true;
    s.variable_options[1].outliers_factor = nan_;
    s.variable_options[1].smooth = true;
    s.variable_options[1].smooth_amount = std::numeric_limits<double>::infinity();
    s.variable_options[1].normalized = true;
    s.variable_options[1].normalized_offset = "nan";
    // A NaN outlier factor, an infinite smoothing amount, the text "nan" as offset and an
    // unparseable scale, all on column 1.
    s.variable_options[1].normalized_scale = "((((";
    const Settings back = read(kel::save_text(s));
    EXPECT_EQ(static_cast<int>(back.variable_options[2].missing_method), 42);
    EXPECT_STREQ(evo::missing_method_name(back.variable_options[2].missing_method), "UNKNOWN");
    // The unknown method leaves the gap in column 2 as NaN.
    EXPECT_TRUE(std::isnan(settings_test::column(back.working_data, 2)[1]));
    EXPECT_EQ(back.working_data.rows(), 4);
    // No row is dropped, and every value of column 1 stays finite despite its odd options.
    for (double v : settings_test::column(back.working_data, 1)) EXPECT_TRUE(std::isfinite(v));
}

TEST(SettingsArchive, HostileDataArrivingInARecordArePreparedSafely) {
    // About a kilobyte: a column with a gap treated by linear_model beside
    // one beyond 1e154, whose normal equations overflow.
    Settings s = make({"a", "b"}, {{{1, 2, nan_, 4}, {1, 2, 3, 2e154}}});
    s.variable_options[1].missing = true;
    s.variable_options[1].missing_method = evo::Missing_method::linear_model;
    const std::string text = kel::save_text(s);
    EXPECT_LT(text.size(), 1500u);
    Settings back;
    ASSERT_NO_THROW(kel::load_text(text, back));
    const std::vector<double> a = settings_test::column(back.working_data, 1);
    ASSERT_EQ(a.size(), 4u);
    // The value the model could not fill stays NaN, and loading does not throw.
    EXPECT_TRUE(std::isnan(a[2]));

    for (const settings_test::Hostile_case& c : settings_test::hostile_cases())
        for (int m = 0; m <= 9; ++m)
            for (const bool everything : {false, true}) {
                SCOPED_TRACE(std::string(c.what) + ", method " + std::to_string(m) + (everything ? ", every option" : ""));
                const Settings h = settings_test::hostile(c, static_cast<evo::Missing_method>(m), everything);
                Settings loaded;
                EXPECT_NO_THROW(kel::load_text(kel::save_text(h), loaded));
            }
}

/// Counts the notifications of the thread it is installed on.
struct Counting_progress : evo::Serialize_progress {
    // Only finished() is counted; failing and abandoning are told apart from it by the test below.
    int finished_count = 0;
    void started() override {}
    void advanced() override {}
    void finished() override { ++finished_count; }
    void abandoned() override {}
};

TEST(SerializeProgress, TheSettingsArchiveNotifiesTheThreadsReceiver) {
    // Before anything is installed, the thread's receiver is the dummy.
    EXPECT_EQ(&evo::Serialize_progress::current(), &evo::Dummy_progress::instance());
    {
        Counting_progress progress;
        evo::Serialize_progress::install(&progress);
        const std::string text = kel::save_text(Settings());
        // One save notifies finished once, and the load on the next line brings the count to two.
        EXPECT_EQ(progress.finished_count, 1);
        read(text);
        EXPECT_EQ(progress.finished_count, 2);
        // Another thread has a slot of its own.
        std::thread([] { EXPECT_EQ(&evo::Serialize_progress::current(), &evo::Dummy_progress::instance()); }).join();
        // A failed read is not a finished one.
        Settings kept;
        // A load cut to 60 characters throws without reaching finished.
        EXPECT_ANY_THROW(kel::load_text(text.substr(0, 60), kept));
        EXPECT_EQ(progress.finished_count, 2);
    }
    // Once the block is left and the receiver destroyed, the thread's receiver is the dummy again.
    EXPECT_EQ(&evo::Serialize_progress::current(), &evo::Dummy_progress::instance());
}

}  // namespace
