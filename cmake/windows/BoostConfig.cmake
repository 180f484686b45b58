# find_package(Boost CONFIG) for the Windows build: Debian's Boost is used header-only there, and
# cmake/windows-deps.cmake has already made Boost::headers and Boost::url (from Boost.URL's
# sources); this file only answers that they are there.
foreach(component ${Boost_FIND_COMPONENTS})
  if(NOT component STREQUAL "headers" AND NOT TARGET Boost::${component})
    set(Boost_FOUND FALSE)
    set(Boost_NOT_FOUND_MESSAGE "Boost.${component} is not part of the Windows build.")
    return()
  endif()
endforeach()
set(Boost_FOUND TRUE)
