# Links only static libraries into Windows executables. Wine puts its own zlib1.dll into every
# prefix, so an executable that imports it passes every test under Wine and then fails to start
# on Windows; finding only .a files keeps import libraries out of the link.
set(CMAKE_FIND_LIBRARY_SUFFIXES .a)
set(CMAKE_FIND_LIBRARY_PREFIXES lib "")
