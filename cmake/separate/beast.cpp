// Beast's non-template parts, compiled once for the whole build
// (BOOST_BEAST_SEPARATE_COMPILATION).
#include <boost/beast/src.hpp>
