# The first test of a run (cmake -P): empties the tests' cache folders and builds the GStreamer
# plugin registry that every test process then shares (GST_REGISTRY). Without a shared one, each
# test process with a cache folder of its own would scan all plugins again at its first pipeline,
# all at once at the start of a run, and under that load a display may take many seconds to show.
file(REMOVE_RECURSE "${CACHE_HOME}")
file(MAKE_DIRECTORY "${CACHE_HOME}")
find_program(GST_INSPECT gst-inspect-1.0)
if(GST_INSPECT)
  execute_process(COMMAND ${CMAKE_COMMAND} -E env "GST_REGISTRY=${REGISTRY}" ${GST_INSPECT} playbin
                  OUTPUT_QUIET ERROR_QUIET)
endif()
