add_executable(velmora-updater main.cpp run_app.cpp)
