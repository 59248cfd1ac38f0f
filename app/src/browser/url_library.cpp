// Boost.URL is compiled into this module (Debian ships it as headers only).
#include <boost/url/src.hpp>
