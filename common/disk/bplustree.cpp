// Stubs while the operations are built.
#include "common/disk/bplustree.h"

#include "common/runtime/ml_error_stack.h"

void bplustree_check(const bplustree_t */*t*/) {  }
ml_error_stack *bplustree_create(const char */*data_affinity*/, const char */*journal_affinity*/, const char */*path*/, uint32_t /*node_size*/, uint32_t /*key_width*/, uint32_t /*user_length*/, io_stat */*st*/, ml_log */*log*/, uint64_t */*bytes_used*/) { return ml_error_stack_create(BPLUSTREE_ERROR_NOT_REPAIRED, "B+ tree not repaired."); }
ml_error_stack *bplustree_open(bplustree_t **/*out*/, io_stat */*st*/, const char */*journal_affinity*/, const char */*path*/, uint32_t /*key_width*/, uint32_t /*leaf_cache_size*/, uint32_t /*internal_cache_size*/, const char */*display*/, ml_log */*log*/) { return ml_error_stack_create(BPLUSTREE_ERROR_NOT_REPAIRED, "B+ tree not repaired."); }
ml_error_stack *bplustree_close(bplustree_t */*t*/, ml_log */*log*/, uint64_t */*bytes_on_disk*/) { return ml_error_stack_create(BPLUSTREE_ERROR_NOT_REPAIRED, "B+ tree not repaired."); }
ml_error_stack *bplustree_flush(bplustree_t */*t*/, ml_log */*log*/, uint64_t */*bytes_on_disk*/) { return ml_error_stack_create(BPLUSTREE_ERROR_NOT_REPAIRED, "B+ tree not repaired."); }
ml_error_stack *bplustree_reopen(bplustree_t */*t*/, const char */*journal_affinity*/, ml_log */*log*/) { return ml_error_stack_create(BPLUSTREE_ERROR_NOT_REPAIRED, "B+ tree not repaired."); }
void bplustree_close_files(bplustree_t */*t*/, ml_log */*log*/) {  }
void bplustree_delete_open_files(bplustree_t */*t*/, ml_log */*log*/) {  }
ml_error_stack *bplustree_rename(bplustree_t */*t*/, const char */*new_path*/, ml_log */*log*/) { return ml_error_stack_create(BPLUSTREE_ERROR_NOT_REPAIRED, "B+ tree not repaired."); }
ml_error_stack *bplustree_exists(const char */*path*/, io_stat */*st*/, bool */*exists*/) { return ml_error_stack_create(BPLUSTREE_ERROR_NOT_REPAIRED, "B+ tree not repaired."); }
bool bplustree_files_absent(const char */*path*/) { return false; }
void bplustree_delete_files(const char */*path*/) {  }
ml_error_stack *bplustree_rename_files(const char */*old_path*/, const char */*new_path*/) { return ml_error_stack_create(BPLUSTREE_ERROR_NOT_REPAIRED, "B+ tree not repaired."); }
ml_error_stack *bplustree_get_file_size(const char */*path*/, uint64_t */*bytes*/) { return ml_error_stack_create(BPLUSTREE_ERROR_NOT_REPAIRED, "B+ tree not repaired."); }
uint64_t bplustree_get_size(bplustree_t */*t*/) { return 0; }
bool bplustree_is_open(bplustree_t */*t*/) { return false; }
void bplustree_get_statistics(bplustree_t */*t*/, bplustree_statistics_t */*out*/) {  }
uint32_t bplustree_get_key_width(bplustree_t */*t*/) { return 0; }
uint32_t bplustree_get_user_data_length(bplustree_t */*t*/) { return 0; }
io_stat *bplustree_get_io_stat(bplustree_t */*t*/) { return nullptr; }
void bplustree_set_flush_mode(bplustree_t */*t*/, uint32_t /*mode*/) {  }
uint32_t bplustree_get_flush_mode(bplustree_t */*t*/) { return 0; }
void bplustree_empty_node_caches(bplustree_t */*t*/, ml_log */*log*/) {  }
uint32_t bplustree_suggest_node_size(bplustree_t */*t*/, uint32_t /*new_key_width*/, uint32_t /*new_user_length*/) { return 0; }
ml_error_stack *bplustree_insert(bplustree_t */*t*/, const void */*key*/, uint32_t /*key_length*/, const void */*user*/, uint32_t /*user_length*/, uint64_t /*value*/, ml_log */*log*/, uint32_t */*serial*/) { return ml_error_stack_create(BPLUSTREE_ERROR_NOT_REPAIRED, "B+ tree not repaired."); }
ml_error_stack *bplustree_delete(bplustree_t */*t*/, const void */*key*/, uint32_t /*key_length*/, uint32_t /*serial*/, ml_log */*log*/, uint64_t */*value*/) { return ml_error_stack_create(BPLUSTREE_ERROR_NOT_REPAIRED, "B+ tree not repaired."); }
ml_error_stack *bplustree_update_user_data(bplustree_t */*t*/, const void */*key*/, uint32_t /*key_length*/, uint32_t /*serial*/, const void */*user*/, uint32_t /*user_length*/, bool /*defer*/, ml_log */*log*/) { return ml_error_stack_create(BPLUSTREE_ERROR_NOT_REPAIRED, "B+ tree not repaired."); }
ml_error_stack *bplustree_lookup(bplustree_t */*t*/, const void */*key*/, uint32_t /*key_length*/, ml_log */*log*/, uint32_t */*serial*/, uint64_t */*value*/, void */*user*/, uint32_t /*user_length*/, bool */*found*/) { return ml_error_stack_create(BPLUSTREE_ERROR_NOT_REPAIRED, "B+ tree not repaired."); }
ml_error_stack *bplustree_lookup_value(bplustree_t */*t*/, const void */*key*/, uint32_t /*key_length*/, ml_log */*log*/, uint64_t */*value*/, bool */*found*/) { return ml_error_stack_create(BPLUSTREE_ERROR_NOT_REPAIRED, "B+ tree not repaired."); }
ml_error_stack *bplustree_get_last_key(bplustree_t */*t*/, ml_log */*log*/, std::vector<uint8_t> */*key*/, bool */*has_key*/) { return ml_error_stack_create(BPLUSTREE_ERROR_NOT_REPAIRED, "B+ tree not repaired."); }
ml_error_stack *bplustree_count_elements(bplustree_t */*t*/, ml_log */*log*/, uint64_t */*count*/) { return ml_error_stack_create(BPLUSTREE_ERROR_NOT_REPAIRED, "B+ tree not repaired."); }
ml_error_stack *bplustree_iterator_create(bplustree_t */*t*/, uint32_t /*style*/, uint32_t /*direction*/, const void */*key*/, uint32_t /*key_length*/, ml_log */*log*/, bplustree_iterator_t **/*out*/) { return ml_error_stack_create(BPLUSTREE_ERROR_NOT_REPAIRED, "B+ tree not repaired."); }
ml_error_stack *bplustree_iterator_next(bplustree_iterator_t */*it*/, ml_log */*log*/) { return ml_error_stack_create(BPLUSTREE_ERROR_NOT_REPAIRED, "B+ tree not repaired."); }
ml_error_stack *bplustree_iterator_previous(bplustree_iterator_t */*it*/, ml_log */*log*/) { return ml_error_stack_create(BPLUSTREE_ERROR_NOT_REPAIRED, "B+ tree not repaired."); }
ml_error_stack *bplustree_iterator_refresh(bplustree_iterator_t */*it*/, ml_log */*log*/, bool */*was_updated*/) { return ml_error_stack_create(BPLUSTREE_ERROR_NOT_REPAIRED, "B+ tree not repaired."); }
ml_error_stack *bplustree_iterator_delete(bplustree_iterator_t */*it*/, bool /*style_aware*/, ml_log */*log*/, uint64_t */*value*/) { return ml_error_stack_create(BPLUSTREE_ERROR_NOT_REPAIRED, "B+ tree not repaired."); }
bool bplustree_iterator_is_at_end(const bplustree_iterator_t */*it*/) { return false; }
bplustree_t *bplustree_iterator_get_tree(const bplustree_iterator_t */*it*/) { return nullptr; }
const uint8_t *bplustree_iterator_get_key(const bplustree_iterator_t */*it*/) { return nullptr; }
uint32_t bplustree_iterator_get_serial(const bplustree_iterator_t */*it*/) { return 0; }
const uint8_t *bplustree_iterator_get_user_data(const bplustree_iterator_t */*it*/) { return nullptr; }
uint64_t bplustree_iterator_get_value(const bplustree_iterator_t */*it*/) { return 0; }
void bplustree_iterator_destroy(bplustree_iterator_t */*it*/) {  }
void bplustree_iterator_check(const bplustree_iterator_t */*it*/, uint32_t /*strength*/, bool /*must_not_be_at_end*/) {  }
ml_error_stack *bplustree_verify(bplustree_t */*t*/, ml_log */*log*/, uint64_t */*count*/) { return ml_error_stack_create(BPLUSTREE_ERROR_NOT_REPAIRED, "B+ tree not repaired."); }
ml_error_stack *bplustree_rebuild(bplustree_t */*source*/, bplustree_t */*destination*/, ml_log */*log*/, const char */*description*/, bplustree_convert_fn /*convert*/) { return ml_error_stack_create(BPLUSTREE_ERROR_NOT_REPAIRED, "B+ tree not repaired."); }
ml_error_stack *bplustree_dump(bplustree_t */*t*/, ml_log */*log*/, o_stream */*out*/, bool /*node_list*/) { return ml_error_stack_create(BPLUSTREE_ERROR_NOT_REPAIRED, "B+ tree not repaired."); }
ml_error_stack *bplustree_attach_node(ml_quarantine_event */*event*/, bplustree_t */*t*/, const void */*key*/, uint32_t /*key_length*/, uint32_t /*serial*/, std::vector<uint8_t> */*user*/, bool */*found*/, ml_log */*log*/) { return ml_error_stack_create(BPLUSTREE_ERROR_NOT_REPAIRED, "B+ tree not repaired."); }
