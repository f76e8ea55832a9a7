# Writes the GResource description of the launcher page's assets (shell/dist, or the
# placeholder page when the page has not been built) and the application icons, then
# compiles it into a C source. Run at build time; outputs are replaced only when their
# content changes, so an unchanged page rebuilds nothing.
#   -DPAGE_DIR= -DPLACEHOLDER_DIR= -DICONS_DIR= -DOUT_DIR= -DCOMPILER=
set(page ${PAGE_DIR})
if(NOT EXISTS ${PAGE_DIR}/index.html)
  set(page ${PLACEHOLDER_DIR})
endif()
file(GLOB_RECURSE assets RELATIVE ${page} ${page}/*)
list(SORT assets)
set(xml "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<gresources>\n")
string(APPEND xml "  <gresource prefix=\"/io/ingrove/reraduz/app\">\n")
foreach(a IN LISTS assets)
  string(APPEND xml "    <file alias=\"${a}\">${page}/${a}</file>\n")
endforeach()
string(APPEND xml "  </gresource>\n  <gresource prefix=\"/io/ingrove/reraduz/icons\">\n")
foreach(i 32x32.png 128x128.png)
  string(APPEND xml "    <file alias=\"${i}\">${ICONS_DIR}/${i}</file>\n")
endforeach()
string(APPEND xml "  </gresource>\n</gresources>\n")
file(WRITE ${OUT_DIR}/reraduz.gresource.xml.tmp "${xml}")
file(COPY_FILE ${OUT_DIR}/reraduz.gresource.xml.tmp ${OUT_DIR}/reraduz.gresource.xml ONLY_IF_DIFFERENT)
execute_process(
  COMMAND ${COMPILER} --generate-source --manual-register --c-name reraduz
          --target=${OUT_DIR}/reraduz_resources.c.tmp ${OUT_DIR}/reraduz.gresource.xml
  RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "glib-compile-resources failed")
endif()
file(COPY_FILE ${OUT_DIR}/reraduz_resources.c.tmp ${OUT_DIR}/reraduz_resources.c ONLY_IF_DIFFERENT)
