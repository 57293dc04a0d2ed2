# READ(10) and WRITE(10) through KsoAspi against plain pread/pwrite of the image.
add_executable(mmc_aspi_bench ${CMAKE_CURRENT_LIST_DIR}/mmc_aspi_bench.cpp)
target_link_libraries(mmc_aspi_bench PRIVATE KsoAspi benchmark::benchmark)
