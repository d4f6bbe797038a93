#include "kel/archive.hpp"

#include <boost/archive/codecvt_null.hpp>
#include <boost/math/special_functions/nonfinite_num_facets.hpp>

namespace kel {

const std::locale& archive_locale() {
    static const std::locale locale = [] {
        std::locale base(std::locale::classic(), new boost::archive::codecvt_null<char>);
        std::locale with_put(base, new boost::math::nonfinite_num_put<char>);
        return std::locale(with_put, new boost::math::nonfinite_num_get<char>);
    }();
    return locale;
}

void write_text_archive_header(std::ostream& os) {
    os << "22 serialization::archive " << archive_library_version << ' ';
}

void write_xml_archive_header(std::ostream& os) {
    os << "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\" ?>\n"
          "<!DOCTYPE boost_serialization>\n"
          "<boost_serialization signature=\"serialization::archive\" version=\""
       << archive_library_version << "\">\n";
}

void write_xml_archive_footer(std::ostream& os) { os << "</boost_serialization>\n"; }

}  // namespace kel
