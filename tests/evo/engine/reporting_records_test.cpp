/*
 * Checks that Results_statistics and Progress_series written by kel::save_text and kel::save_xml
 * are read back unchanged by Boost's own text and XML input archives and by kel's loaders. Each
 * check writes a record, reads it into a fresh object and compares every member. A duration that
 * holds a special value must come back as that special value, and the XML text must name each
 * member. The series-list helper is also run through both archive kinds, writing with kel's output
 * archives and reading with Boost's.
 */
#include <cmath>
#include <sstream>
#include <string>
#include <vector>

#include <boost/archive/text_iarchive.hpp>
#include <boost/archive/xml_iarchive.hpp>
#include <boost/archive/xml_oarchive.hpp>
#include <gtest/gtest.h>

#include "evo/engine/progress_series.hpp"
#include "evo/engine/results_statistics.hpp"
#include "kel/archive.hpp"

namespace {

namespace pt = boost::posix_time;

// Reads with Boost's stock text_iarchive rather than kel's loader, so a passing round trip shows
// that Boost itself accepts kel's output. The stream gets kel::archive_locale, the same locale the
// tests give kel's output archives.
template <class T>
void load_boost_text(const std::string& text, T& item) {
    std::istringstream is(text);
    is.imbue(kel::archive_locale());
    boost::archive::text_iarchive ar(is, boost::archive::no_codecvt);
    ar >> item;
}

// The XML counterpart of load_boost_text; `name` must be the same root name that was passed to
// kel::save_xml.
template <class T>
void load_boost_xml(const std::string& text, const char* name, T& item) {
    std::istringstream is(text);
    is.imbue(kel::archive_locale());
    boost::archive::xml_iarchive ar(is, boost::archive::no_codecvt);
    ar >> boost::serialization::make_nvp(name, item);
}

// Each value stresses one case: a duration over a day with a microsecond part, a generation count
// beyond 32 bits, a negative evaluation count and a NaN rate.
evo::Results_statistics sample_statistics() {
    evo::Results_statistics r;
    r.duration = pt::hours(30) + pt::minutes(7) + pt::seconds(9) + pt::microseconds(250);
    r.cpu_cores = 8;
    r.generations = 123456789012LL;
    r.evaluations = -1;
    r.generation_rate = 1.5e3;
    r.evaluations_rate = NAN;  // a rate over no time
    r.last_improved_evals = 42;
    return r;
}

TEST(Results_statistics, RoundTripsThroughBoostsReaders) {
    // Four durations: not-a-date-time and positive infinity take the special path, the sample is
    // an ordinary one, and (-1, -2, 0) is a negative duration.
    for (const pt::time_duration d : {pt::time_duration(pt::not_a_date_time), pt::time_duration(pt::pos_infin),
                                      sample_statistics().duration, pt::time_duration(-1, -2, 0)}) {
        // Special durations get a fixed label because their microsecond count is not a meaningful
        // number.
        SCOPED_TRACE(d.is_special() ? std::string("special") : std::to_string(d.total_microseconds()));
        evo::Results_statistics r = sample_statistics();
        r.duration = d;
        evo::Results_statistics from_text, from_xml;
        load_boost_text(kel::save_text(r), from_text);
        load_boost_xml(kel::save_xml("statistics", r), "statistics", from_xml);
        for (const auto* got : {&from_text, &from_xml}) {
            EXPECT_EQ(got->duration.is_special(), d.is_special());
            EXPECT_EQ(got->duration, d);
            EXPECT_EQ(got->cpu_cores, 8);
            EXPECT_EQ(got->generations, 123456789012LL);
            EXPECT_EQ(got->evaluations, -1);
            EXPECT_EQ(got->generation_rate, 1.5e3);
            // NaN never compares equal to itself, so this member is checked with isnan instead of
            // EXPECT_EQ.
            EXPECT_TRUE(std::isnan(got->evaluations_rate));
            EXPECT_EQ(got->last_improved_evals, 42);
        }
    }
}

TEST(Results_statistics, XmlNamesEveryMemberAndMarksSpecialDurations) {
    evo::Results_statistics r = sample_statistics();
    const std::string xml = kel::save_xml("statistics", r);
    // An ordinary duration is split into parts: 30 h 7 min 9 s 250 µs is written as hours 30,
    // minutes 7, seconds 9 and fractional 250, under a flag of 0.
    for (const char* element : {"<duration", "<is_special>0</is_special>", "<time_duration_hours>30<",
                                "<time_duration_minutes>7<", "<time_duration_seconds>9<",
                                "<time_duration_fractional_seconds>250<", "<cpu_cores>8<", "<generations>",
                                "<evaluations>-1<", "<generation_rate>", "<evaluations_rate>nan<",
                                "<last_improved_evals>42<"})
        EXPECT_NE(xml.find(element), std::string::npos) << element;
    // A special duration writes flag 1 and an sv_time_duration element in place of the hour,
    // minute and second parts.
    r.duration = pt::not_a_date_time;
    const std::string special = kel::save_xml("statistics", r);
    EXPECT_NE(special.find("<is_special>1</is_special>"), std::string::npos);
    EXPECT_NE(special.find("<sv_time_duration>"), std::string::npos);
    EXPECT_EQ(special.find("<time_duration_hours>"), std::string::npos);
    evo::Results_statistics got;
    // The target starts at 5 seconds, so the check below passes only if loading overwrites it with
    // the special value.
    got.duration = pt::seconds(5);
    kel::load_xml(special, "statistics", got);
    EXPECT_TRUE(got.duration.is_not_a_date_time());
    EXPECT_EQ(got, r);
}

TEST(Progress_series, RoundTripsAloneAndAsAList) {
    // A NaN y value and an empty series cover the edge cases of a point list.
    evo::Progress_series error_curve{"error", {{0.0, 1.0}, {2.5, 0.25}, {5.0, NAN}}};
    evo::Progress_series empty{"nothing yet", {}};
    for (const evo::Progress_series* s : {&error_curve, &empty}) {
        evo::Progress_series from_text, from_xml;
        load_boost_text(kel::save_text(*s), from_text);
        load_boost_xml(kel::save_xml("series", *s), "series", from_xml);
        EXPECT_EQ(from_text, *s);
        EXPECT_EQ(from_xml, *s);
    }
    const std::string xml = kel::save_xml("series", error_curve);
    // Each point is written as a first/second pair under a points element that carries the count.
    for (const char* element : {"<label>error</label>", "<points", "<count>3</count>", "<first>", "<second>"})
        EXPECT_NE(xml.find(element), std::string::npos) << element;
    EXPECT_NE(kel::save_xml("series", empty).find("<count>0</count>"), std::string::npos);

    // A list of series through the shared list helper, in both archives.
    std::vector<evo::Progress_series> list{error_curve, empty}, from_text, from_xml;
    std::ostringstream os;
    os.imbue(kel::archive_locale());
    {
        kel::Text_oarchive ar(os);
        // The same serialize_series_list call both writes and reads; the kind of archive passed in
        // sets the direction.
        evo::serialize_series_list(ar, "series", list);
    }
    {
        std::istringstream is(os.str());
        is.imbue(kel::archive_locale());
        boost::archive::text_iarchive ar(is, boost::archive::no_codecvt);
        evo::serialize_series_list(ar, "series", from_text);
    }
    std::ostringstream xs;
    xs.imbue(kel::archive_locale());
    {
        kel::Xml_oarchive ar(xs);
        evo::serialize_series_list(ar, "series", list);
    }
    {
        std::istringstream is(xs.str());
        is.imbue(kel::archive_locale());
        boost::archive::xml_iarchive ar(is, boost::archive::no_codecvt);
        evo::serialize_series_list(ar, "series", from_xml);
    }
    EXPECT_EQ(from_text, list);
    EXPECT_EQ(from_xml, list);
}

// As the test's name says, a point count that the text cannot hold must make kel::load_text throw.
// Any exception passes.
TEST(Progress_series, RefusesAPointCountTheMessageCannotHold) {
    evo::Progress_series s;
    EXPECT_ANY_THROW(kel::load_text("22 serialization::archive 9 0 0 1 a 0 0 4000000000 0 0 0 1 2", s));
}

}  // namespace
