# The gateway's tables live in a SQLite file reached through the database library.
target_link_libraries(zv_core PUBLIC zv_database)
