/*
 * Checks the XML records exchanged with clients against Boost.Serialization's own XML archives.
 * What glimra::save_xml writes must read back through Boost's reader, what Boost writes from plain
 * std::vector and uBLAS types must load through glimra::load_xml, and several records are compared
 * byte for byte with hand-written text. Client_table mirrors a client's numeric table in both
 * layouts: base64 blocks preceded by their counts, or Boost's element-by-element form. The
 * remaining tests feed malformed, forged, oversized or truncated text and require a std::exception
 * rather than an allocation failure, a crash or a silent load.
 */
#include "glimra/xml.hpp"

#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <limits>
#include <new>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/archive/xml_iarchive.hpp>
#include <boost/archive/xml_oarchive.hpp>
#include <boost/numeric/ublas/matrix.hpp>
#include <boost/serialization/binary_object.hpp>
#include <boost/serialization/string.hpp>
#include <boost/serialization/utility.hpp>
#include <boost/serialization/vector.hpp>
#include <gtest/gtest.h>

#include "kel/archive.hpp"

namespace {

using boost::serialization::make_nvp;

// Every record save_xml writes begins with exactly these lines, so the hand-checked texts below
// put them in front and compare whole strings.
const std::string xml_header =
    "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\" ?>\n"
    "<!DOCTYPE boost_serialization>\n"
    "<boost_serialization signature=\"serialization::archive\" version=\"9\">\n";
// The closing root tag, followed by the blank line that ends our output.
const std::string xml_footer = "</boost_serialization>\n\n";

// Reads as a client would: Boost's own XML reader with its default flags.
template <class T>
void boost_read(const std::string& xml, const char* name, T& item) {
    // The archive constructor already reads and checks these header lines; the record itself is
    // then read under the given name.
    std::istringstream is(xml);
    boost::archive::xml_iarchive ar(is);
    ar >> make_nvp(name, item);
}

template <class T>
std::string boost_write(const char* name, const T& item) {
    // Clients of the releases we speak to wrote numbers in their shortest
    // exact form; Boost's writer does so on a stream with our locale.
    std::ostringstream os;
    os.imbue(kel::archive_locale());
    {
        // no_codecvt keeps the archive from installing its own character conversion on the stream,
        // and the inner scope ends the archive, which writes the closing tags, before the text is
        // taken.
        boost::archive::xml_oarchive ar(os, boost::archive::no_codecvt);
        ar << make_nvp(name, item);
    }
    return os.str();
}

// The numeric table as a client holds it: std::vector and uBLAS matrices,
// in either of the two forms, written and read by Boost alone.
struct Client_table {
    // Starts in the binary form, the form save_xml writes.
    bool binary_format = true;
    std::vector<int> r;
    std::vector<float> t, w;
    boost::numeric::ublas::matrix<float> X, Y;
    std::vector<std::string> X_symbols, Y_symbols;

    // On save n is the vector's size; on load the stored count overwrites it, and the vector is
    // resized before the raw bytes are read into it. The name gets "_size__" appended, so "r_"
    // becomes "r__size__", and a count of zero writes or reads no data element.
    template <class Archive, class V>
    static void binary_vector(Archive& ar, const std::string& name, V& v) {
        int n = static_cast<int>(v.size());
        ar & make_nvp((name + "_size__").c_str(), n);
        v.resize(static_cast<std::size_t>(n));
        if (n != 0) {
            auto data = boost::serialization::make_binary_object(v.data(), v.size() * sizeof(v[0]));
            ar & make_nvp(name.c_str(), data);
        }
    }
    // The matrix uses the same scheme with a row count and a column count. uBLAS stores a matrix
    // row by row in one contiguous array by default, so a single binary block holds the whole
    // matrix.
    template <class Archive>
    static void binary_matrix(Archive& ar, const std::string& name, boost::numeric::ublas::matrix<float>& m) {
        int rows = static_cast<int>(m.size1()), cols = static_cast<int>(m.size2());
        ar & make_nvp((name + "_rows__").c_str(), rows);
        ar & make_nvp((name + "_cols__").c_str(), cols);
        // false drops the old contents, since on load the block overwrites every element and on
        // save the size is unchanged.
        m.resize(static_cast<std::size_t>(rows), static_cast<std::size_t>(cols), false);
        if (rows * cols != 0) {
            auto data = boost::serialization::make_binary_object(&m.data()[0], m.data().size() * sizeof(float));
            ar & make_nvp(name.c_str(), data);
        }
    }
    // binary_format goes first because its value selects the layout of the numeric fields that
    // follow; the symbol lists are element lists in both forms.
    template <class Archive>
    void serialize(Archive& ar, unsigned) {
        ar & make_nvp("binary_format", binary_format);
        if (binary_format) {
            binary_vector(ar, "r_", r);
            binary_vector(ar, "t_", t);
            binary_vector(ar, "w_", w);
            binary_matrix(ar, "X_", X);
            binary_matrix(ar, "Y_", Y);
        } else {
            ar & make_nvp("r_", r) & make_nvp("t_", t) & make_nvp("w_", w);
            ar & make_nvp("X_", X) & make_nvp("Y_", Y);
        }
        ar & make_nvp("X_symbols_", X_symbols) & make_nvp("Y_symbols_", Y_symbols);
    }
};

// Refused with a clear error, and not by running out of memory on the way.
template <class F>
void expect_refused(F load) {
    // A load that returns normally is itself a failure.
    try {
        load();
        ADD_FAILURE() << "loaded";
    } catch (const std::bad_alloc&) {
        ADD_FAILURE() << "ran out of memory instead of refusing";
    } catch (const std::exception&) {
    }
}

glimra::data_set sample_table() {
    glimra::data_set d;
    d.r_ = {10, 20, 30};
    d.w_ = {1, 0.5f, 2};
    // Very small and very large magnitudes, plus negative and fractional values, with t_ left
    // empty.
    d.X_ = glimra::float_matrix(3, 2, {1.5f, -2, 0.1f, 1e-30f, 3e38f, 7});
    d.Y_ = glimra::float_matrix(3, 1, {4, 5, 6});
    d.X_symbols_ = {"a", "b"};
    d.Y_symbols_ = {"y"};
    return d;
}

// The table as a client holds it, to be written in the given form.
Client_table client_of(const glimra::data_set& d, bool binary) {
    // Copied element by element, since our matrix and the uBLAS one share no storage type.
    Client_table c;
    c.binary_format = binary;
    c.r = d.r_;
    c.t = d.t_;
    c.w = d.w_;
    c.X.resize(d.X_.rows(), d.X_.cols(), false);
    for (std::size_t i = 0; i < d.X_.rows(); ++i)
        for (std::size_t j = 0; j < d.X_.cols(); ++j) c.X(i, j) = d.X_(i, j);
    c.Y.resize(d.Y_.rows(), d.Y_.cols(), false);
    for (std::size_t i = 0; i < d.Y_.rows(); ++i)
        for (std::size_t j = 0; j < d.Y_.cols(); ++j) c.Y(i, j) = d.Y_(i, j);
    c.X_symbols = d.X_symbols_;
    c.Y_symbols = d.Y_symbols_;
    return c;
}

// The shape ASSERTs come first, so a wrong shape stops the check before the loops index past the
// client's matrix.
void expect_same(const Client_table& c, const glimra::data_set& d) {
    EXPECT_EQ(c.r, d.r_);
    EXPECT_EQ(c.t, d.t_);
    EXPECT_EQ(c.w, d.w_);
    ASSERT_EQ(c.X.size1(), d.X_.rows());
    ASSERT_EQ(c.X.size2(), d.X_.cols());
    for (std::size_t i = 0; i < d.X_.rows(); ++i)
        for (std::size_t j = 0; j < d.X_.cols(); ++j) EXPECT_EQ(c.X(i, j), d.X_(i, j));
    ASSERT_EQ(c.Y.size1(), d.Y_.rows());
    ASSERT_EQ(c.Y.size2(), d.Y_.cols());
    for (std::size_t i = 0; i < d.Y_.rows(); ++i)
        for (std::size_t j = 0; j < d.Y_.cols(); ++j) EXPECT_EQ(c.Y(i, j), d.Y_(i, j));
    EXPECT_EQ(c.X_symbols, d.X_symbols_);
    EXPECT_EQ(c.Y_symbols, d.Y_symbols_);
}

// Each record is written by save_xml and read by Boost's reader under the root name a client would
// use; equality after the trip shows that field names, order and escaping agree.
TEST(Xml, EveryRecordReadsBackThroughBoostsOwnReader) {
    glimra::solution_info s;
    // The text holds '<', '&' and double quotes, all of which need escaping in XML.
    s.text_ = " = x<1 & \"y\"";
    s.score_ = -12.5f;
    s.fitness_ = 0.125f;
    s.complexity_ = 7;
    // 4000000000 exceeds a signed 32-bit int but fits in an unsigned one, so the age keeps its
    // full unsigned range.
    s.age_ = 4000000000u;

    glimra::search_progress p;
    p.solution_ = s;
    p.generations_ = 12;
    p.generations_per_sec_ = 1.5f;
    // 3e9 is also beyond the range of an int.
    p.evaluations_ = 3e9f;
    p.evaluations_per_sec_ = 1e6f;
    p.total_population_size_ = 128;
    glimra::search_progress p_back;
    boost_read(glimra::save_xml(p), "search_progress", p_back);
    EXPECT_EQ(p_back, p);

    glimra::server_info i;
    i.hostname_ = "node-7";
    i.cpu_cores_ = 16;
    glimra::server_info i_back;
    boost_read(glimra::save_xml(i), "server_info", i_back);
    EXPECT_EQ(i_back, i);
    // Neither field is set above, yet the record read back must hold these values.
    EXPECT_EQ(i_back.operating_system_, "win32");
    EXPECT_EQ(i_back.glimra_version_, 99.6);

    glimra::solution_frontier f;
    // A default record in the middle of the list.
    f.front_ = {s, glimra::solution_info{}, s};
    glimra::solution_frontier f_back;
    boost_read(glimra::save_xml(f), "solution_frontier", f_back);
    EXPECT_EQ(f_back, f);

    // A bare vector travels under the root name vector_solution_info.
    std::vector<glimra::solution_info> list{s, s}, list_back;
    boost_read(glimra::save_xml(list), "vector_solution_info", list_back);
    EXPECT_EQ(list_back, list);

    glimra::search_options o("y = f(a, b)");
    o.building_blocks_ = {"a+b", "exp(a)"};
    o.normalize_fitness_by_ = 2.5f;
    o.fitness_metric_ = 10;
    o.solution_population_size_ = 100;
    o.predictor_population_size_ = 9;
    o.trainer_population_size_ = 3;
    o.solution_crossover_probability_ = 0.25f;
    o.solution_mutation_probability_ = 0.125f;
    o.predictor_crossover_probability_ = 0.375f;
    o.predictor_mutation_probability_ = 0.625f;
    o.implicit_derivative_dependencies_ = "x y";
    o.max_delays_per_variable_ = 3;
    o.max_history_fraction_ = 0.75f;
    o.min_implicit_variables_used_ = 5;
    glimra::search_options o_back;
    boost_read(glimra::save_xml(o), "search_options", o_back);
    EXPECT_EQ(o_back, o);

    for (const bool binary : {true, false}) {
        SCOPED_TRACE(binary);
        glimra::data_set d = sample_table();
        d.binary_format = binary;
        glimra::data_set d_back;
        boost_read(glimra::save_xml(d), "data_set", d_back);
        // The table reads back equal and in binary form even when binary_format was false, so
        // save_xml writes the binary form either way and the equality leaves that flag out.
        EXPECT_EQ(d_back, d);
        EXPECT_TRUE(d_back.binary_format);
    }

    std::string expression;
    glimra::series_and_rows rows;
    // Each pair is a series and a row; the expected result shows a negative second value comes
    // back unchanged.
    glimra::load_expression_request(glimra::save_expression_request("sin(x)", {{0, 1}, {2, -3}}), expression, rows);
    EXPECT_EQ(expression, "sin(x)");
    EXPECT_EQ(rows, (glimra::series_and_rows{{0, 1}, {2, -3}}));

    std::vector<double> outputs;
    // -0.1 has no exact binary value, so equality shows the text keeps enough digits to return the
    // same double.
    boost_read(glimra::save_outputs({1.5, -0.1}), "outputs", outputs);
    EXPECT_EQ(outputs, (std::vector<double>{1.5, -0.1}));
}

TEST(Xml, TablesTravelBetweenOurRecordAndBoostsOwnTypesInBothForms) {
    const glimra::data_set d = sample_table();
    const std::string ours = glimra::save_xml(d);
    Client_table client;
    // Boost reads our text straight into the client's vector and matrix types.
    boost_read(ours, "data_set", client);
    EXPECT_TRUE(client.binary_format);
    expect_same(client, d);
    // What a client writes in the binary form is what we write, apart from
    // the header.
    const std::string theirs = boost_write("data_set", client);
    // The comparison starts at the root element and so leaves out the header lines.
    EXPECT_EQ(theirs.substr(theirs.find("<data_set")), ours.substr(ours.find("<data_set")));

    for (const bool binary : {true, false}) {
        SCOPED_TRACE(binary);
        glimra::data_set back;
        // Each form written by Boost loads into our record, and binary_format records which form
        // was read.
        glimra::load_xml(boost_write("data_set", client_of(d, binary)), back);
        EXPECT_EQ(back, d);
        EXPECT_EQ(back.binary_format, binary);
        // Read in either form, the table is written back in the binary one.
        EXPECT_EQ(glimra::save_xml(back), ours);
    }
}

// A default list of three with two entries altered, so both default and changed items appear; our
// text must match Boost's from the root element on.
TEST(Xml, SolutionListsMatchBoostsVectorLayout) {
    std::vector<glimra::solution_info> list(3);
    list[1].text_ = "f = x";
    list[2].age_ = 9;
    const std::string theirs = boost_write("vector_solution_info", list);
    std::vector<glimra::solution_info> back;
    glimra::load_xml(theirs, back);
    EXPECT_EQ(back, list);
    const std::string ours = glimra::save_xml(list);
    EXPECT_EQ(ours.substr(ours.find("<vector_solution_info")),
              theirs.substr(theirs.find("<vector_solution_info")));
}

TEST(Xml, NonFiniteValuesAndEveryFloatBitSurvive) {
    glimra::data_set d;
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    std::vector<float> values;
    // 600 values with exponents cycling from -30 to 29 and non-integer mantissas; for i = 0 the
    // value is -300.5 * 2^-30, which needs many digits in text form.
    for (int i = 0; i < 600; ++i) values.push_back(std::ldexp(static_cast<float>(i) - 300.5f, i % 60 - 30));
    // NaN, negative infinity and negative zero are placed among the ordinary values.
    values[3] = nan;
    values[4] = -inf;
    values[5] = -0.0f;
    d.X_ = glimra::float_matrix(200, 3, values);
    d.X_symbols_ = {"a", "b", "c"};
    // 200 times, one per row, all +infinity.
    d.t_.assign(200, inf);
    for (const bool binary : {true, false}) {
        SCOPED_TRACE(binary);
        glimra::data_set back;
        // The binary case uses our writer and the element case Boost's writer with our locale, so
        // both the base64 path and the text path are read.
        glimra::load_xml(binary ? glimra::save_xml(d) : boost_write("data_set", client_of(d, false)), back);
        ASSERT_EQ(back.X_.values().size(), values.size());
        // memcmp compares bit patterns, so NaN, which never equals itself, and -0.0, which equals
        // +0.0 under ==, are both checked exactly.
        EXPECT_EQ(std::memcmp(back.X_.values().data(), values.data(), values.size() * sizeof(float)), 0);
        // Vector equality works here because infinity equals itself.
        EXPECT_EQ(back.t_, d.t_);
    }
}

TEST(Xml, HandCheckedTableInBinaryForm) {
    glimra::data_set d;
    d.r_ = {7};
    d.X_ = glimra::float_matrix(1, 2, {1.0f, -2.0f});
    d.X_symbols_ = {"a", "b"};
    // Field order follows Client_table::serialize. Only the first vector of strings carries
    // class_id, tracking_level and version, as Boost writes class information once per type, and
    // the empty Y_ is just its two counts.
    const std::string want = xml_header +
                             "<data_set class_id=\"0\" tracking_level=\"0\" version=\"0\">\n"
                             "\t<binary_format>1</binary_format>\n"
                             "\t<r__size__>1</r__size__>\n"
                             "\t<r_>\nBwAAAA==\n\t</r_>\n"  // 07 00 00 00
                             "\t<t__size__>0</t__size__>\n"   // an empty vector is its count alone
                             "\t<w__size__>0</w__size__>\n"
                             "\t<X__rows__>1</X__rows__>\n"
                             "\t<X__cols__>2</X__cols__>\n"
                             "\t<X_>\nAACAPwAAAMA=\n\t</X_>\n"  // 1.0f, -2.0f little-endian
                             "\t<Y__rows__>0</Y__rows__>\n"
                             "\t<Y__cols__>0</Y__cols__>\n"
                             "\t<X_symbols_ class_id=\"1\" tracking_level=\"0\" version=\"0\">\n"
                             "\t\t<count>2</count>\n"
                             "\t\t<item_version>0</item_version>\n"
                             "\t\t<item>a</item>\n"
                             "\t\t<item>b</item>\n"
                             "\t</X_symbols_>\n"
                             "\t<Y_symbols_>\n"
                             "\t\t<count>0</count>\n"
                             "\t\t<item_version>0</item_version>\n"
                             "\t</Y_symbols_>\n"
                             "</data_set>\n" +
                             xml_footer;
    EXPECT_EQ(glimra::save_xml(d), want);
}

TEST(Xml, HandCheckedOptionsAndSolution) {
    glimra::search_options o("y=f(x)");
    o.building_blocks_ = {"a+b"};
    // The options record is at version 1. Floats such as 0.7f appear as 0.699999988, with nine
    // significant digits, while 1 and 0.5 print short.
    const std::string want = xml_header +
                             "<search_options class_id=\"0\" tracking_level=\"0\" version=\"1\">\n"
                             "\t<search_relationship_>y=f(x)</search_relationship_>\n"
                             "\t<building_blocks_ class_id=\"1\" tracking_level=\"0\" version=\"0\">\n"
                             "\t\t<count>1</count>\n"
                             "\t\t<item_version>0</item_version>\n"
                             "\t\t<item>a+b</item>\n"
                             "\t</building_blocks_>\n"
                             "\t<normalize_fitness_by_>1</normalize_fitness_by_>\n"
                             "\t<fitness_metric_>0</fitness_metric_>\n"
                             "\t<solution_population_size_>64</solution_population_size_>\n"
                             "\t<predictor_population_size_>8</predictor_population_size_>\n"
                             "\t<trainer_population_size_>8</trainer_population_size_>\n"
                             "\t<solution_crossover_probability_>0.699999988</solution_crossover_probability_>\n"
                             "\t<solution_mutation_probability_>0.0299999993</solution_mutation_probability_>\n"
                             "\t<predictor_crossover_probability_>0.5</predictor_crossover_probability_>\n"
                             "\t<predictor_mutation_probability_>0.0599999987</predictor_mutation_probability_>\n"
                             "\t<implicit_derivative_dependencies_></implicit_derivative_dependencies_>\n"
                             "\t<max_delays_per_variable_>0</max_delays_per_variable_>\n"
                             "\t<max_history_fraction_>0.5</max_history_fraction_>\n"
                             "\t<min_implicit_variables_used_>2</min_implicit_variables_used_>\n"
                             "</search_options>\n" +
                             xml_footer;
    EXPECT_EQ(glimra::save_xml(o), want);

    // The '<' in text_ must come out as &lt;.
    glimra::solution_info s;
    s.text_ = " = x<1";
    s.score_ = 2;
    s.fitness_ = 0.5f;
    s.complexity_ = 3;
    s.age_ = 4;
    glimra::solution_frontier f;
    f.front_ = {s};
    // The frontier, its list and the list's item each carry their own class_id on first
    // appearance.
    EXPECT_EQ(glimra::save_xml(f), xml_header +
                                       "<solution_frontier class_id=\"0\" tracking_level=\"0\" version=\"0\">\n"
                                       "\t<front_ class_id=\"1\" tracking_level=\"0\" version=\"0\">\n"
                                       "\t\t<count>1</count>\n"
                                       "\t\t<item_version>0</item_version>\n"
                                       "\t\t<item class_id=\"2\" tracking_level=\"0\" version=\"0\">\n"
                                       "\t\t\t<text_> = x&lt;1</text_>\n"
                                       "\t\t\t<score_>2</score_>\n"
                                       "\t\t\t<fitness_>0.5</fitness_>\n"
                                       "\t\t\t<complexity_>3</complexity_>\n"
                                       "\t\t\t<age_>4</age_>\n"
                                       "\t\t</item>\n"
                                       "\t</front_>\n"
                                       "</solution_frontier>\n" +
                                       xml_footer);
}

// Options as a client of the first protocol version sends them.
std::string version0_options(const std::string& relationship) {
    // Version 0 text lacks max_delays_per_variable_, max_history_fraction_ and
    // min_implicit_variables_used_, has no indentation and writes the probabilities as 0.7 and
    // 0.03.
    return xml_header +
           "<search_options class_id=\"0\" tracking_level=\"0\" version=\"0\">\n"
           "<search_relationship_>" + relationship + "</search_relationship_>\n"
           "<building_blocks_ class_id=\"1\" tracking_level=\"0\" version=\"0\">"
           "<count>1</count><item_version>0</item_version><item>a*b</item></building_blocks_>\n"
           "<normalize_fitness_by_>1</normalize_fitness_by_>\n"
           "<fitness_metric_>2</fitness_metric_>\n"
           "<solution_population_size_>64</solution_population_size_>\n"
           "<predictor_population_size_>8</predictor_population_size_>\n"
           "<trainer_population_size_>8</trainer_population_size_>\n"
           "<solution_crossover_probability_>0.7</solution_crossover_probability_>\n"
           "<solution_mutation_probability_>0.03</solution_mutation_probability_>\n"
           "<predictor_crossover_probability_>0.5</predictor_crossover_probability_>\n"
           "<predictor_mutation_probability_>0.06</predictor_mutation_probability_>\n"
           "<implicit_derivative_dependencies_></implicit_derivative_dependencies_>\n"
           "</search_options>\n</boost_serialization>\n";
}

TEST(Xml, VersionZeroOptionsLeaveTheNewerFieldsAsTheyWere) {
    // The fields a version 0 record lacks are first set to non-default values, so the test can
    // tell that loading left them alone rather than resetting them.
    glimra::search_options o("old");
    o.max_delays_per_variable_ = 4;
    o.max_history_fraction_ = 0.25f;
    o.min_implicit_variables_used_ = 7;
    glimra::load_xml(version0_options("z = f(q)"), o);
    EXPECT_EQ(o.search_relationship_, "z = f(q)");
    EXPECT_EQ(o.building_blocks_, std::vector<std::string>{"a*b"});
    EXPECT_EQ(o.fitness_metric_, 2);
    // The text "0.7" reads to the same float as 0.7f.
    EXPECT_EQ(o.solution_crossover_probability_, 0.7f);
    EXPECT_EQ(o.max_delays_per_variable_, 4);
    EXPECT_EQ(o.max_history_fraction_, 0.25f);
    EXPECT_EQ(o.min_implicit_variables_used_, 7);
}

// Loading gives the absolute value of each stored fitness, in a list and inside a progress record
// alike.
TEST(Xml, LoadingClearsTheSignOfTheFitness) {
    glimra::solution_info s;
    s.fitness_ = -0.25f;
    s.text_ = "f = x";
    std::vector<glimra::solution_info> back;
    glimra::load_xml(glimra::save_xml(std::vector<glimra::solution_info>{s, s}), back);
    ASSERT_EQ(back.size(), 2u);
    for (const auto& b : back) {
        EXPECT_EQ(b.fitness_, 0.25f);
        EXPECT_FALSE(std::signbit(b.fitness_));
    }
    glimra::search_progress p;
    // -0.0 == 0.0, so only signbit can show that the sign was cleared.
    p.solution_.fitness_ = -0.0f;
    glimra::search_progress p_back;
    glimra::load_xml(glimra::save_xml(p), p_back);
    EXPECT_FALSE(std::signbit(p_back.solution_.fitness_));
}

// A binary-form table whose elements are given as text.
std::string binary_table(const std::string& x_part) {
    // r_, t_ and w_ are empty, Y_ is 0x0 and one column name is given; the caller supplies X_'s
    // counts and data.
    return xml_header +
           "<data_set class_id=\"0\" tracking_level=\"0\" version=\"0\">\n"
           "<binary_format>1</binary_format>\n"
           "<r__size__>0</r__size__><t__size__>0</t__size__><w__size__>0</w__size__>\n" +
           x_part +
           "<Y__rows__>0</Y__rows__><Y__cols__>0</Y__cols__>\n"
           "<X_symbols_ class_id=\"1\" tracking_level=\"0\" version=\"0\">"
           "<count>1</count><item_version>0</item_version><item>a</item></X_symbols_>\n"
           "<Y_symbols_><count>0</count><item_version>0</item_version></Y_symbols_>\n"
           "</data_set>\n</boost_serialization>\n";
}

// An element-form table whose X_ is given as text.
std::string element_table(const std::string& x_part, const std::string& r_part = "<count>0</count>") {
    // r_part replaces r_'s count element so a forged vector count can be tested; the rest is a
    // valid one-column table apart from the X_ contents given.
    return xml_header +
           "<data_set class_id=\"0\" tracking_level=\"0\" version=\"0\">\n"
           "<binary_format>0</binary_format>\n"
           "<r_>" + r_part + "<item_version>0</item_version></r_>\n"
           "<t_><count>0</count><item_version>0</item_version></t_>\n"
           "<w_><count>0</count><item_version>0</item_version></w_>\n"
           "<X_ class_id=\"3\" tracking_level=\"0\" version=\"0\">" + x_part + "</X_>\n"
           "<Y_><size1>0</size1><size2>0</size2><data><size>0</size></data></Y_>\n"
           "<X_symbols_ class_id=\"5\" tracking_level=\"0\" version=\"0\">"
           "<count>1</count><item_version>0</item_version><item>a</item></X_symbols_>\n"
           "<Y_symbols_><count>0</count><item_version>0</item_version></Y_symbols_>\n"
           "</data_set>\n</boost_serialization>\n";
}

TEST(Xml, HandWrittenTablesInBothFormsLoad) {
    // The base64 text for X_ is split by CR LF line breaks, which the reader must skip.
    glimra::data_set d;
    // 1.0f and 2.0f, split over lines with CR LF as some writers do.
    glimra::load_xml(binary_table("<X__rows__>2</X__rows__><X__cols__>1</X__cols__>"
                                  "<X_>\r\nAACAPwAA\r\nAEA=\r\n</X_>\n"),
                     d);
    EXPECT_EQ(d.X_, glimra::float_matrix(2, 1, {1, 2}));
    EXPECT_TRUE(d.is_valid());
    // The same record is loaded again, now in element form, and its earlier contents are replaced;
    // the item text "nan" must load as NaN.
    glimra::load_xml(element_table("<size1>2</size1><size2>1</size2>"
                                   "<data class_id=\"4\" tracking_level=\"0\" version=\"0\">"
                                   "<size>2</size><item>1.5</item><item>nan</item></data>"),
                     d);
    // The flag reflects the form that was read.
    EXPECT_FALSE(d.binary_format);
    ASSERT_EQ(d.X_.rows(), 2u);
    EXPECT_EQ(d.X_(0, 0), 1.5f);
    EXPECT_TRUE(std::isnan(d.X_(1, 0)));
}

TEST(Xml, CountsThatDisagreeWithTheDataAreRefused) {
    const std::string two_floats = "<X_>\nAACAPwAAAEA=\n</X_>\n";  // 8 bytes
    const std::string element_data = "<data class_id=\"4\" tracking_level=\"0\" version=\"0\">";
    // Each case must be refused: counts must match the bytes or items given, be non-negative and
    // fit their type, and a claimed size must be refused before memory for it is sought.
    // 2000000000 by 2000000000 is 4e18 values; 4294967298 is 2^32 + 2, beyond both int and
    // unsigned 32-bit range; 18446744073709551615 is the largest 64-bit unsigned value. In
    // "element size absurd", 1e9 times 1e9 agrees with the claimed 1e18, and only the single item
    // given shows the claim false.
    const struct {
        const char* what;
        std::string text;
    } cases[] = {
        {"three floats claimed, two given",
         binary_table("<X__rows__>3</X__rows__><X__cols__>1</X__cols__>" + two_floats)},
        {"one float claimed, two given",
         binary_table("<X__rows__>1</X__rows__><X__cols__>1</X__cols__>" + two_floats)},
        {"a huge matrix claimed, two floats given",
         binary_table("<X__rows__>2000000000</X__rows__><X__cols__>2000000000</X__cols__>" + two_floats)},
        {"a negative row count", binary_table("<X__rows__>-2</X__rows__><X__cols__>-1</X__cols__>" + two_floats)},
        {"a count beyond an int", binary_table("<X__rows__>4294967298</X__rows__><X__cols__>1</X__cols__>")},
        {"values missing", binary_table("<X__rows__>2</X__rows__><X__cols__>1</X__cols__>")},
        {"not base64", binary_table("<X__rows__>2</X__rows__><X__cols__>1</X__cols__><X_>AACA*wAAAEA=</X_>")},
        {"text after the padding",
         binary_table("<X__rows__>2</X__rows__><X__cols__>1</X__cols__><X_>AACAPw==AAAAEA=</X_>")},
        {"element data shorter than its sizes",
         element_table("<size1>2</size1><size2>2</size2>" + element_data + "<size>4</size><item>1</item></data>")},
        {"element sizes disagree",
         element_table("<size1>2</size1><size2>2</size2>" + element_data + "<size>3</size><item>1</item></data>")},
        {"element sizes absurd",
         element_table("<size1>18446744073709551615</size1><size2>2</size2>" + element_data +
                       "<size>2</size><item>1</item><item>2</item></data>")},
        {"element size absurd",
         element_table("<size1>1000000000</size1><size2>1000000000</size2>" + element_data +
                       "<size>1000000000000000000</size><item>1</item></data>")},
        {"element vector count absurd",
         element_table("<size1>1</size1><size2>1</size2>" + element_data + "<size>1</size><item>1</item></data>",
                       "<count>1000000000000000000</count>")},
    };
    // expect_refused also fails on bad_alloc, so a loader that reserves the claimed size before
    // checking it fails these cases.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        glimra::data_set d;
        expect_refused([&] { glimra::load_xml(c.text, d); });
    }
}

TEST(Xml, RefusalsNameTheElement) {
    glimra::data_set d;
    try {
        // Three values are claimed for two floats' worth of data; the message must name X_, its
        // byte count and the claimed value count.
        glimra::load_xml(binary_table("<X__rows__>3</X__rows__><X__cols__>1</X__cols__><X_>AACAPwAAAEA=</X_>"), d);
        ADD_FAILURE() << "loaded";
    } catch (const std::runtime_error& e) {
        EXPECT_NE(std::string(e.what()).find("X_ holds 8 bytes, its size elements say 3 values"), std::string::npos)
            << e.what();
    }
}

TEST(Xml, LongOrWrongClosingTagsAreRefusedWithoutReadingPastTheExpectedName) {
    const std::string good = glimra::save_xml(glimra::search_options("y=f(x)"));
    const std::string closing = "</search_relationship_>";
    // A name of 1 << 20 characters, a name one character short, one character too long, and
    // another field's name, each put in place of the closing tag of search_relationship_.
    for (const std::string& tag : {std::string(1 << 20, 'a'), std::string("search_relationship"),
                                   std::string("search_relationship__"), std::string("fitness_metric_")}) {
        // Only the first 30 characters go into the trace, so the long name is not printed.
        SCOPED_TRACE(tag.substr(0, 30));
        std::string text = good;
        text.replace(text.find(closing), closing.size(), "</" + tag + ">");
        glimra::search_options o;
        expect_refused([&] { glimra::load_xml(text, o); });
    }
    std::string renamed = good;
    // rfind picks the record's closing tag; "</search_optionz>" has the same 17 characters, so
    // only the last letter differs.
    renamed.replace(renamed.rfind("</search_options>"), 17, "</search_optionz>");
    glimra::search_options o;
    expect_refused([&] { glimra::load_xml(renamed, o); });
}

TEST(Xml, ForgedListCountsAndGarbageAreRefused) {
    std::vector<glimra::solution_info> list;
    expect_refused([&] {
        // A list count of 10^18 with no items after it.
        glimra::load_xml(xml_header +
                             "<vector_solution_info class_id=\"0\" tracking_level=\"0\" version=\"0\">"
                             "<count>1000000000000000000</count><item_version>0</item_version>"
                             "</vector_solution_info></boost_serialization>\n",
                         list);
    });
    std::string expression;
    glimra::series_and_rows rows;
    expect_refused([&] {
        // 4000000000 pairs claimed and none given.
        glimra::load_expression_request(xml_header +
                                             "<expression>x</expression>"
                                             "<series_and_rows class_id=\"0\" tracking_level=\"0\" version=\"0\">"
                                             "<count>4000000000</count><item_version>0</item_version></series_and_rows>",
                                         expression, rows);
    });
    glimra::search_options o;
    // Empty text, text that is not XML, a header with no record, and a record cut inside its first
    // field.
    for (const std::string& text : {std::string(), std::string("hello"), xml_header,
                                    xml_header + "<search_options><search_relationship_>x"}) {
        expect_refused([&] { glimra::load_xml(text, o); });
    }
    glimra::data_set d;
    // An options record is not a data_set, so the root element name alone must be enough to refuse
    // it.
    expect_refused([&] { glimra::load_xml(glimra::save_xml(o), d); });  // wrong element
}


/// Every kind of record the API reads, as we write it, with its loader.
struct Record_kind {
    // The name is for the trace, the text is as the save function wrote it, and the loader throws
    // away what it reads.
    const char* name;
    std::string text;
    std::function<void(const std::string&)> load;
};

std::vector<Record_kind> every_record_kind() {
    glimra::solution_info s;
    s.text_ = "f = x";
    glimra::solution_frontier f;
    f.front_ = {s};
    glimra::search_progress p;
    p.solution_ = s;
    std::vector<Record_kind> kinds;
    // add copies the empty record into a mutable lambda, so each call loads into that lambda's own
    // copy; the argument only chooses the type to load.
    const auto add = [&kinds](const char* name, std::string text, auto record) {
        kinds.push_back({name, std::move(text), [record](const std::string& t) mutable { glimra::load_xml(t, record); }});
    };
    add("data_set", glimra::save_xml(sample_table()), glimra::data_set{});
    add("search_options", glimra::save_xml(glimra::search_options("y=f(x)")), glimra::search_options{});
    add("search_progress", glimra::save_xml(p), glimra::search_progress{});
    add("server_info", glimra::save_xml(glimra::server_info{}), glimra::server_info{});
    add("solution_frontier", glimra::save_xml(f), glimra::solution_frontier{});
    add("vector_solution_info", glimra::save_xml(std::vector<glimra::solution_info>{s}),
        std::vector<glimra::solution_info>{});
    // The request and the outputs have their own loader functions instead of load_xml.
    kinds.push_back({"expression request", glimra::save_expression_request("x", {{0, 1}}), [](const std::string& t) {
                         std::string e;
                         glimra::series_and_rows rows;
                         glimra::load_expression_request(t, e, rows);
                     }});
    kinds.push_back({"outputs", glimra::save_outputs({1.5}), [](const std::string& t) {
                         std::vector<double> v;
                         glimra::load_outputs(t, v);
                     }});
    return kinds;
}

TEST(Xml, ARecordCutShortIsAnExceptionNeverAnAbort) {
    for (const Record_kind& kind : every_record_kind()) {
        SCOPED_TRACE(kind.name);
        const std::string& text = kind.text;
        // All the damaged variants are built from the text before the closing root tag.
        const std::size_t footer = text.rfind("</boost_serialization>");
        ASSERT_NE(footer, std::string::npos);
        // The untouched text must load, so each refusal below comes from the damage alone.
        EXPECT_NO_THROW(kind.load(text));
        // body keeps the record's own closing tag and line end and drops only the root's closing
        // tag and what follows it.
        const std::string body = text.substr(0, footer);
        // A newline alone still leaves the root unclosed. With the header checked by hand above,
        // 60 characters end three characters into the DOCTYPE line, and the header alone ends with
        // the line that opens the root element.
        const struct {
            const char* what;
            std::string text;
        } cases[] = {
            {"no closing tag", body},
            {"no closing tag, no line end", body.substr(0, body.size() - 1)},
            {"a cut tag", body + "</boost_serial"},
            {"a tag without its end", body + "</boost_serialization"},
            {"another closing tag", body + "</boost_serializatio>\n"},
            {"a trailing newline only", body + "\n"},
            {"a cut header", text.substr(0, 60)},
            {"the header alone", text.substr(0, text.find('\n', text.find("<boost_serialization")) + 1)},
        };
        for (const auto& c : cases) {
            SCOPED_TRACE(c.what);
            // An abort would end the whole test program, so every loader must throw instead.
            expect_refused([&] { kind.load(c.text); });
        }
    }
}

}  // namespace
