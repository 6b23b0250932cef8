# Writes a C++ source holding the page's bytes: cmake -DIN=page.html -DOUT=HostPage.cpp -P EmbedPage.cmake
file(READ "${IN}" hex HEX)
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
file(WRITE "${OUT}.tmp"
  "#include \"host/HostPage.h\"\n\nnamespace ombrik::host {\n\nnamespace {\n"
  "const unsigned char kPage[] = {${bytes}};\n}  // namespace\n\n"
  "std::string_view hostPage() { return {reinterpret_cast<const char*>(kPage), sizeof kPage}; }\n\n}  // namespace ombrik::host\n")
file(COPY_FILE "${OUT}.tmp" "${OUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUT}.tmp")
