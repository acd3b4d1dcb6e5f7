# Sources that keep file-local helpers under the same names as another source of their target
# (a `kEndpoint`, a `CommandCase` table, a `readFile` helper): in a unity build they compile on
# their own instead of in a batch. Listed here, by folder, rather than renamed, so each file keeps
# the short names that read best in it.
set(QB_UNITY_ALONE
  src/image/FITSImageStars.cpp
  src/DriverAPI/QKInternalFocuserDriver.cpp
  src/AtikDriver/LFProtocol.cpp
  src/AtikDriver/QuickerProtocol.cpp
  src/AtikDriver/SciProtocol.cpp
  src/FLIDriver/FLIFilterWheelHelper.cpp
  # The ZWO models keep their register and timing constants under the same short names.
  src/zwo/models/CameraLargeCool.cpp
  src/zwo/models/CameraPython.cpp
  src/zwo/models/CameraS034.cpp
  src/zwo/models/CameraS035.cpp
  src/zwo/models/CameraS120S.cpp
  src/zwo/models/CameraS130.cpp
  src/zwo/models/CameraS178.cpp
  src/zwo/models/CameraS252.cpp
  src/zwo/models/CameraS299.cpp
  tests/Common/TextTest.cpp
  tests/usb/test_atik_commands.cpp
  tests/zwo/test_zwo_firstgen.cpp
  tests/zwo/test_zwo_large_cool.cpp
  tests/emulators/ZwoTimedPersonalities.cpp
  tests/qsi/test_qsi_records.cpp
  tests/FLIDriver/test_fli_camera.cpp
  tests/Quillbarrow/test_capture_road.cpp
  tests/Quillbarrow/test_focuser_autofocus.cpp
)

# Applies the list in every folder that defines targets (a source can belong to a target of
# another folder, as the emulators do); called once all folders are added.
function(qb_collect_folders dir out)
  set(all ${dir})
  get_property(children DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(child IN LISTS children)
    qb_collect_folders(${child} sub)
    list(APPEND all ${sub})
  endforeach()
  set(${out} ${all} PARENT_SCOPE)
endfunction()

function(qb_apply_unity_alone)
  qb_collect_folders(${CMAKE_SOURCE_DIR} folders)
  list(TRANSFORM QB_UNITY_ALONE PREPEND ${CMAKE_SOURCE_DIR}/ OUTPUT_VARIABLE paths)
  set_source_files_properties(${paths} DIRECTORY ${folders} PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
endfunction()
