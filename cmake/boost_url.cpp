// Boost.URL's sources, compiled once for the Windows build, where Debian's libboost-url has no
// library to link.
#include <boost/url/src.hpp>
