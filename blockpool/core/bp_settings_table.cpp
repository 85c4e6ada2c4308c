// The settings table: one constant row per setting, in id order, with the
// form each integer value takes in text.
#include "blockpool/core/bp_settings.h"

// Holds the constant data that gives each setting its name, id and default, with a second array
// giving the text form of its value. Both are indexed directly by id, so row n must describe
// setting n, and deprecated rows keep their place because removing one would shift every later id.
// The first column is 1 exactly where the second array says deprecated. Numbers have a null text
// default; the five text settings, 176 to 179 and 186, have a text there instead. Defaults need 64
// bits: id 124 holds 268435456000. The tests compare settings read from files with these defaults.
const bp_settings_field_t bp_settings_fields[BP_SETTINGS_COUNT] = {
    {1, "DeprecatedLogLevel", 2, 0, nullptr, 4LL},
    {0, "BlockletParser", 1, 1, nullptr, 5LL},
    {0, "MinimumBlockletLength", 0, 2, nullptr, 8192LL},
    {0, "MeanBlockletLength", 0, 3, nullptr, 16384LL},
    {0, "MaximumBlockletLength", 0, 4, nullptr, 32768LL},
    {0, "CompressionFunction", 1, 5, nullptr, 7LL},
    {0, "HashFunction", 0, 6, nullptr, 0LL},
    {0, "BLOBTag", 0, 7, nullptr, 1LL},
    {0, "ReferenceCounting_", 0, 8, nullptr, 1LL},
    {1, "BitmapBitsPerBlocklet_", 1, 9, nullptr, 20LL},
    {0, "BitmapRunsPerCycle_", 1, 10, nullptr, 1LL},
    {0, "BitmapSetBitCount_", 1, 11, nullptr, 9LL},
    {0, "BitmapCompressionFunction_", 1, 12, nullptr, 0LL},
    {0, "IndexCacheMode", 1, 13, nullptr, 1LL},
    {1, "IndexInitialWidth", 0, 14, nullptr, 1LL},
    {0, "IndexCycleMinSplitThreshold_", 1, 15, nullptr, 45LL},
    {0, "IndexCycleMaxSplitThreshold_", 1, 16, nullptr, 90LL},
    {1, "IndexReadCacheSize", 1, 17, nullptr, 8388608LL},
    {1, "IndexReadCacheCycleCount_", 1, 18, nullptr, 128LL},
    {0, "IndexCycleWriteCacheSize_", 1, 19, nullptr, 16384LL},
    {0, "IndexMaxSize", 1, 20, nullptr, 0LL},
    {0, "IndexSiftMethod_", 1, 21, nullptr, 6LL},
    {0, "IndexSiftStrength_", 1, 22, nullptr, 10LL},
    {0, "ClusterBodySize", 0, 23, nullptr, 8388608LL},
    {0, "ClusterFatBlockletPercent_", 1, 24, nullptr, 67LL},
    {0, "ClusterHeaderCacheSize", 2, 25, nullptr, 134217728LL},
    {0, "ClusterBodyCacheSize", 1, 26, nullptr, 134217728LL},
    {0, "ClusterQueueSize", 1, 27, nullptr, 41943040LL},
    {0, "ClusterQueueThreadCount", 1, 28, nullptr, 4LL},
    {1, "ClusterCacheLookupCount_", 1, 29, nullptr, 0LL},
    {0, "ClusterTreeFurcation", 0, 30, nullptr, 256LL},
    {0, "ClusterTreeDepth", 0, 31, nullptr, 4LL},
    {0, "RetrieveMaxGapSize", 1, 32, nullptr, 2097152LL},
    {1, "VerifyLastSize_", 1, 33, nullptr, 1073741824LL},
    {0, "DeleteBufferSize_", 1, 34, nullptr, 1048576LL},
    {0, "RetrieveBufferSize", 1, 35, nullptr, 41943040LL},
    {0, "StoreBufferSize", 1, 36, nullptr, 31457280LL},
    {0, "VerifyBufferSize_", 1, 37, nullptr, 2097152LL},
    {1, "RetrieveImplementation_", 1, 38, nullptr, 2LL},
    {1, "RetrieveThreadCount", 1, 39, nullptr, 2LL},
    {1, "RetrieveThreadBufferSize", 1, 40, nullptr, 1048576LL},
    {0, "MaxDisk", 2, 41, nullptr, 0LL},
    {0, "IndexMutexCount_", 1, 42, nullptr, 5000LL},
    {0, "IndexSweepCount_", 1, 43, nullptr, 10LL},
    {0, "IndexSweepDelay_", 1, 44, nullptr, 500LL},
    {0, "DuplicateThreshold", 0, 45, nullptr, 0LL},
    {0, "DeduplicateThreshold", 0, 46, nullptr, 0LL},
    {1, "DiskReserveSize_", 1, 47, nullptr, 0LL},
    {1, "DeprecatedClusterTableCacheSize_", 1, 48, nullptr, 1024LL},
    {1, "DeadlockDetection_", 1, 49, nullptr, 0LL},
    {0, "BlockletTenureThreshold_", 1, 50, nullptr, 4294967295LL},
    {0, "PoolType_", 0, 51, nullptr, 0LL},
    {0, "DirectIO", 0, 52, nullptr, 1LL},
    {0, "OptimumBlockTransferSize", 0, 53, nullptr, 512LL},
    {0, "BlockletBufferSize", 1, 54, nullptr, 1048576LL},
    {1, "ClusterTableSetSize_", 0, 55, nullptr, 102400LL},
    {1, "DeprecatedClusterTableReuseThreshold_", 1, 56, nullptr, 1984LL},
    {0, "ClusterTableReuseClusters_", 1, 57, nullptr, 1LL},
    {1, "ClusterTableFlushThreshold_", 1, 58, nullptr, 8LL},
    {0, "BLOBTenureThreshold_", 1, 59, nullptr, 4294967295LL},
    {0, "MaxClusterCount", 1, 60, nullptr, 4294967295LL},
    {0, "ClusterAllocateLowThreshold", 1, 61, nullptr, 0LL},
    {0, "ClusterAllocateHighThreshold", 1, 62, nullptr, 0LL},
    {0, "AutomaticRepopulateIndex_", 1, 63, nullptr, 1LL},
    {0, "ReplicateSourceBufferSize", 1, 64, nullptr, 73400320LL},
    {0, "ReplicateTargetBufferSize", 1, 65, nullptr, 20971520LL},
    {1, "BNP3FirstMenuCount_", 1, 66, nullptr, 1LL},
    {1, "BNP3NextMenuCount_", 1, 67, nullptr, 1LL},
    {1, "BNP3BlockletSequenceCount_", 1, 68, nullptr, 1LL},
    {0, "ClusterCacheAgingAlgorithm_", 1, 69, nullptr, 0LL},
    {1, "ClusterRunSize", 1, 70, nullptr, 0LL},
    {0, "VerifyThreadCount", 1, 71, nullptr, 8LL},
    {1, "VerifyUncleanShutdown", 1, 72, nullptr, 1LL},
    {0, "BLOBIndexBplusNodeSize_", 0, 73, nullptr, 8192LL},
    {0, "BLOBIndexBplusInternalCacheSize_", 1, 74, nullptr, 256LL},
    {0, "BLOBIndexBplusLeafCacheSize_", 1, 75, nullptr, 1024LL},
    {0, "BLOBIndexDataBlockSize_", 0, 76, nullptr, 1024LL},
    {0, "IndexCompactTarget_", 1, 77, nullptr, 90LL},
    {0, "IndexCompactTolerance_", 1, 78, nullptr, 5LL},
    {0, "IndexMinSize", 1, 79, nullptr, 524288LL},
    {0, "IndexLoadBackground", 1, 80, nullptr, 0LL},
    {0, "ClusterHeaderFileCount", 0, 81, nullptr, 4LL},
    {0, "ClusterHeaderFileGrowth", 0, 82, nullptr, 0LL},
    {0, "IndexFileCount", 0, 83, nullptr, 1LL},
    {0, "IndexFileGrowth", 0, 84, nullptr, 0LL},
    {0, "IndexDiskCache", 1, 85, nullptr, 0LL},
    {1, "Journal", 0, 86, nullptr, 1LL},
    {0, "JournalFileSize_", 0, 87, nullptr, 524288LL},
    {0, "BitmapSize_", 1, 88, nullptr, 55296LL},
    {0, "MinimumFilterBlockletLength", 1, 89, nullptr, 16384LL},
    {0, "DisabledFilters", 2, 90, nullptr, -1LL},
    {0, "ClusterAllocateBatchCount_", 1, 91, nullptr, 16LL},
    {1, "BNP3PendingMenuCount_", 1, 92, nullptr, 1LL},
    {0, "IndexCycleSize_", 0, 93, nullptr, 524288LL},
    {0, "ClusterTableBlockSize", 0, 94, nullptr, 512LL},
    {0, "ClusterTableFlushPercent_", 1, 95, nullptr, 1LL},
    {0, "ClusterTableCacheSize_", 1, 96, nullptr, 1048576LL},
    {0, "ClusterTableReuseThreshold_", 1, 97, nullptr, 1984LL},
    {1, "IndexDiskCacheBufferSize_", 1, 98, nullptr, 52428800LL},
    {1, "IndexNewCacheSize", 1, 99, nullptr, 8388608LL},
    {1, "IndexNewCacheCycleCount_", 1, 100, nullptr, 128LL},
    {1, "DistributedDirectAccess_", 1, 101, nullptr, 1LL},
    {1, "GuestClusterBodyCacheSize", 1, 102, nullptr, 268435456LL},
    {0, "IndexFileCyclesPerRun", 0, 103, nullptr, 1LL},
    {0, "ClusterHeaderFileBlocksPerRun", 0, 104, nullptr, 32LL},
    {0, "BlockletIndexFrequency", 1, 105, nullptr, 1LL},
    {0, "RetrieveQueueThreadCount", 1, 106, nullptr, 4LL},
    {0, "BLOBStoresFullHash", 1, 107, nullptr, 1LL},
    {1, "BNP3MenuBatchCount_", 1, 108, nullptr, 1LL},
    {1, "BNP3BlockletsPerRoundCount_", 1, 109, nullptr, 1LL},
    {0, "BLOBBudgetOperations", 2, 110, nullptr, 0LL},
    {0, "BLOBBudgetWindow", 2, 111, nullptr, 1048576LL},
    {0, "BLOBBudgetReadCount", 2, 112, nullptr, -1LL},
    {0, "BLOBBudgetWriteCount", 2, 113, nullptr, -1LL},
    {1, "ClusterHeaderCache2Enabled", 0, 114, nullptr, 0LL},
    {1, "ClusterHeaderCache2Size", 0, 115, nullptr, 0LL},
    {1, "ClusterHeaderCache2FileCount", 0, 116, nullptr, 1LL},
    {1, "ClusterHeaderCache2BlocksPerRun", 0, 117, nullptr, 1LL},
    {1, "ClusterHeaderCache2BufferSize", 1, 118, nullptr, 20971520LL},
    {1, "BLOBHeaderVersion_", 0, 119, nullptr, 3LL},
    {0, "BNP4MenuCount_", 1, 120, nullptr, 1024LL},
    {0, "BNP4PendingMenuCount_", 1, 121, nullptr, 6LL},
    {1, "BLOBIndexDataMinAlloc_", 1, 122, nullptr, 268435456LL},
    {1, "BLOBIndexDataMinAllocPercent_", 1, 123, nullptr, 50LL},
    {1, "BLOBIndexDataMaxAlloc_", 1, 124, nullptr, 268435456000LL},
    {0, "BLOBIndexDataGrowthBlocks_", 1, 125, nullptr, 10240LL},
    {0, "BLOBIndexDataFreeListPrefBlocks_", 1, 126, nullptr, 100LL},
    {1, "MaxClusterRunSize", 0, 127, nullptr, 0LL},
    {0, "ClusterHeaderVersion_", 0, 128, nullptr, 2LL},
    {0, "ClusterHeaderBufferSize", 1, 129, nullptr, 41943040LL},
    {0, "ClusterHeaderRatio", 0, 130, nullptr, 150LL},
    {0, "ClusterHeaderLowSpaceThreshold", 1, 131, nullptr, 1073741824LL},
    {0, "ClusterHeaderCriticalSpaceThreshold", 1, 132, nullptr, 104857600LL},
    {0, "ClusterHeaderIndexBufferSize", 1, 133, nullptr, 10485760LL},
    {0, "ClusterHeaderMinimumCapacity", 1, 134, nullptr, 1073741824LL},
    {0, "ClusterHeaderRoundUpSize_", 0, 135, nullptr, 1024LL},
    {0, "ClusterHeaderExtraChecking", 2, 136, nullptr, 0LL},
    {0, "ClusterHeaderIndexFileGrowth", 0, 137, nullptr, 0LL},
    {0, "ClusterHeaderMinReadSize_", 1, 138, nullptr, 2097152LL},
    {0, "ClusterHeaderLogRollOverDump_", 1, 139, nullptr, 0LL},
    {0, "StoreMaximumBLOBsToExamine", 2, 140, nullptr, 10LL},
    {0, "VerifyBlockletsOnRead_", 2, 141, nullptr, 0LL},
    {0, "CompactClustersBatchCount_", 1, 142, nullptr, 100LL},
    {0, "FilterScanWindow", 1, 143, nullptr, 1048576LL},
    {0, "FilterSkipLength", 1, 144, nullptr, 20971520LL},
    {1, "ReferenceCountJournalFileSize", 1, 145, nullptr, 0LL},
    {1, "ReferenceCountJournalBufferSize", 1, 146, nullptr, 0LL},
    {1, "ReferenceCountJournalWriteThreshold", 1, 147, nullptr, 0LL},
    {0, "SharedMemoryModificationCheck", 2, 148, nullptr, 0LL},
    {0, "ReferenceCountVerifyCacheSize", 2, 149, nullptr, 1073741824LL},
    {0, "CompactThreadCount", 2, 150, nullptr, 1LL},
    {0, "RetrieveStreamBufferSize", 1, 151, nullptr, 41943040LL},
    {1, "IndexLoadBufferSize", 1, 152, nullptr, 2097152LL},
    {0, "ReplicateDeferBlobTreeFlush", 2, 153, nullptr, 0LL},
    {0, "StoreBlobReferenceCountsInHeap", 1, 154, nullptr, 1LL},
    {0, "ClusterBodyQuarantineQuota", 1, 155, nullptr, 1073741824LL},
    {0, "StoreCompactClusters", 1, 156, nullptr, 1LL},
    {0, "UpdateReplicatedBlobReferenceCounts", 2, 157, nullptr, 1LL},
    {0, "WorkQueueThreadCount", 1, 158, nullptr, 1LL},
    {0, "WorkQueueThrottlePercent", 2, 159, nullptr, 100LL},
    {0, "ScrubTypes", 2, 160, nullptr, 0LL},
    {0, "ScrubInterval", 2, 161, nullptr, 1LL},
    {0, "RetrieveStreamRequestLimit", 2, 162, nullptr, 0LL},
    {0, "VerifyBLOBsThreadCount", 2, 163, nullptr, 1LL},
    {0, "VerifyBLOBsBatchSize", 2, 164, nullptr, 100LL},
    {0, "BLOBTreeMaximumSubTrees", 1, 165, nullptr, 1LL},
    {0, "RetrieveStreamNetworkBufferSize", 2, 166, nullptr, -1LL},
    {0, "DeferredBLOBStitchCount", 1, 167, nullptr, 256LL},
    {0, "DeferredBLOBStitchSources", 1, 168, nullptr, 16LL},
    {0, "VerifyReferencesOnlineBatchSize", 2, 169, nullptr, 100LL},
    {0, "VerifyBlockletsThreadCount", 2, 170, nullptr, 2LL},
    {0, "CompactBlockletsWithSuspectReferences", 1, 171, nullptr, 0LL},
    {0, "ClusterQueueMaxHeaderAppendBatch", 1, 172, nullptr, 1920LL},
    {0, "FileAffinities", 2, 173, nullptr, 0LL},
    {0, "CachedBLOBStitchSources", 2, 174, nullptr, 1LL},
    {0, "BLOBTreeRepairBatchBlocks", 2, 175, nullptr, 10000LL},
    {0, "S3Endpoint", 0, 176, "", 0},
    {0, "S3Region", 0, 177, "", 0},
    {0, "S3Bucket", 0, 178, "", 0},
    {0, "S3ObjectPrefix", 0, 179, "", 0},
    {1, "ClusterBodyRetention", 0, 180, nullptr, 0LL},
    {0, "S3RequestTimeout", 1, 181, nullptr, 2000LL},
    {1, "S3ScanThreadCount", 1, 182, nullptr, 8LL},
    {1, "S3DeleteThreadCount", 1, 183, nullptr, 8LL},
    {1, "S3DeleteBatchSize", 1, 184, nullptr, 500LL},
    {0, "S3RequestRetryCount", 2, 185, nullptr, -1LL},
    {0, "INIFilePath", 2, 186, "", 0},
    {0, "ClusterHeaderBaseRewriteRatio", 2, 187, nullptr, 50LL},
    {0, "ClusterHeaderLowSpaceGrades", 2, 188, nullptr, 5LL},
    {0, "BLOBBudgetReplication", 2, 189, nullptr, 0LL},
    {0, "ClusterBodyQuarantineEventsLimit", 1, 190, nullptr, 1024LL},
    {0, "LiberateClusterCount", 2, 191, nullptr, 100000LL},
    {0, "BlobTreeDefragThreadCount", 2, 192, nullptr, 1LL},
    {0, "LiberateFlushCount", 2, 193, nullptr, 100LL},
    {0, "LiberateBLOBBufferSize", 2, 194, nullptr, 0LL},
    {0, "ClusterCacheIndexMode", 2, 195, nullptr, 1LL},
};

// Only the position ties an entry to its setting; the compiler does not check the trailing
// comments. An entry left out would shift those after it and leave the last one zero without an
// error, so add to both arrays together. Choose the form by what the special value means for that
// setting: MaxDisk (41) and LiberateBLOBBufferSize (194) both default to 0, yet one uses the
// unlimited form and the other the disabled form. Forms ending in M1 use -1 instead, as for
// BLOBBudgetReadCount (112), whose default is -1.
const bp_settings_form_t bp_settings_forms[BP_SETTINGS_COUNT] = {
    BP_SETTINGS_FORM_DEPRECATED,  // 0 DeprecatedLogLevel
    BP_SETTINGS_FORM_PARSER,  // 1 BlockletParser
    BP_SETTINGS_FORM_SIZE,  // 2 MinimumBlockletLength
    BP_SETTINGS_FORM_SIZE,  // 3 MeanBlockletLength
    BP_SETTINGS_FORM_SIZE,  // 4 MaximumBlockletLength
    BP_SETTINGS_FORM_COMPRESSION,  // 5 CompressionFunction
    BP_SETTINGS_FORM_HASH,  // 6 HashFunction
    BP_SETTINGS_FORM_BLOB_TAG,  // 7 BLOBTag
    BP_SETTINGS_FORM_ENABLED_DISABLED,  // 8 ReferenceCounting_
    BP_SETTINGS_FORM_DEPRECATED,  // 9 BitmapBitsPerBlocklet_
    BP_SETTINGS_FORM_INTEGER,  // 10 BitmapRunsPerCycle_
    BP_SETTINGS_FORM_INTEGER,  // 11 BitmapSetBitCount_
    BP_SETTINGS_FORM_BITMAP_COMPRESSION,  // 12 BitmapCompressionFunction_
    BP_SETTINGS_FORM_INDEX_CACHE_MODE,  // 13 IndexCacheMode
    BP_SETTINGS_FORM_DEPRECATED,  // 14 IndexInitialWidth
    BP_SETTINGS_FORM_INTEGER,  // 15 IndexCycleMinSplitThreshold_
    BP_SETTINGS_FORM_INTEGER,  // 16 IndexCycleMaxSplitThreshold_
    BP_SETTINGS_FORM_DEPRECATED,  // 17 IndexReadCacheSize
    BP_SETTINGS_FORM_DEPRECATED,  // 18 IndexReadCacheCycleCount_
    BP_SETTINGS_FORM_SIZE,  // 19 IndexCycleWriteCacheSize_
    BP_SETTINGS_FORM_SIZE_UNLIMITED_0,  // 20 IndexMaxSize
    BP_SETTINGS_FORM_SIFT_METHOD,  // 21 IndexSiftMethod_
    BP_SETTINGS_FORM_INTEGER,  // 22 IndexSiftStrength_
    BP_SETTINGS_FORM_SIZE,  // 23 ClusterBodySize
    BP_SETTINGS_FORM_INTEGER,  // 24 ClusterFatBlockletPercent_
    BP_SETTINGS_FORM_SIZE,  // 25 ClusterHeaderCacheSize
    BP_SETTINGS_FORM_SIZE,  // 26 ClusterBodyCacheSize
    BP_SETTINGS_FORM_SIZE,  // 27 ClusterQueueSize
    BP_SETTINGS_FORM_INTEGER,  // 28 ClusterQueueThreadCount
    BP_SETTINGS_FORM_DEPRECATED,  // 29 ClusterCacheLookupCount_
    BP_SETTINGS_FORM_INTEGER,  // 30 ClusterTreeFurcation
    BP_SETTINGS_FORM_INTEGER,  // 31 ClusterTreeDepth
    BP_SETTINGS_FORM_SIZE,  // 32 RetrieveMaxGapSize
    BP_SETTINGS_FORM_DEPRECATED,  // 33 VerifyLastSize_
    BP_SETTINGS_FORM_SIZE,  // 34 DeleteBufferSize_
    BP_SETTINGS_FORM_SIZE,  // 35 RetrieveBufferSize
    BP_SETTINGS_FORM_SIZE,  // 36 StoreBufferSize
    BP_SETTINGS_FORM_SIZE,  // 37 VerifyBufferSize_
    BP_SETTINGS_FORM_DEPRECATED,  // 38 RetrieveImplementation_
    BP_SETTINGS_FORM_DEPRECATED,  // 39 RetrieveThreadCount
    BP_SETTINGS_FORM_DEPRECATED,  // 40 RetrieveThreadBufferSize
    BP_SETTINGS_FORM_SIZE_UNLIMITED_0,  // 41 MaxDisk
    BP_SETTINGS_FORM_INTEGER,  // 42 IndexMutexCount_
    BP_SETTINGS_FORM_INTEGER,  // 43 IndexSweepCount_
    BP_SETTINGS_FORM_INTEGER,  // 44 IndexSweepDelay_
    BP_SETTINGS_FORM_INTEGER_DISABLED_0,  // 45 DuplicateThreshold
    BP_SETTINGS_FORM_INTEGER_DISABLED_0,  // 46 DeduplicateThreshold
    BP_SETTINGS_FORM_DEPRECATED,  // 47 DiskReserveSize_
    BP_SETTINGS_FORM_DEPRECATED,  // 48 DeprecatedClusterTableCacheSize_
    BP_SETTINGS_FORM_DEPRECATED,  // 49 DeadlockDetection_
    BP_SETTINGS_FORM_INTEGER,  // 50 BlockletTenureThreshold_
    BP_SETTINGS_FORM_POOL_TYPE,  // 51 PoolType_
    BP_SETTINGS_FORM_ENABLED_DISABLED,  // 52 DirectIO
    BP_SETTINGS_FORM_SIZE,  // 53 OptimumBlockTransferSize
    BP_SETTINGS_FORM_SIZE,  // 54 BlockletBufferSize
    BP_SETTINGS_FORM_DEPRECATED,  // 55 ClusterTableSetSize_
    BP_SETTINGS_FORM_DEPRECATED,  // 56 DeprecatedClusterTableReuseThreshold_
    BP_SETTINGS_FORM_ENABLED_DISABLED,  // 57 ClusterTableReuseClusters_
    BP_SETTINGS_FORM_DEPRECATED,  // 58 ClusterTableFlushThreshold_
    BP_SETTINGS_FORM_INTEGER,  // 59 BLOBTenureThreshold_
    BP_SETTINGS_FORM_INTEGER,  // 60 MaxClusterCount
    BP_SETTINGS_FORM_INTEGER,  // 61 ClusterAllocateLowThreshold
    BP_SETTINGS_FORM_INTEGER,  // 62 ClusterAllocateHighThreshold
    BP_SETTINGS_FORM_ENABLED_DISABLED,  // 63 AutomaticRepopulateIndex_
    BP_SETTINGS_FORM_SIZE,  // 64 ReplicateSourceBufferSize
    BP_SETTINGS_FORM_SIZE,  // 65 ReplicateTargetBufferSize
    BP_SETTINGS_FORM_DEPRECATED,  // 66 BNP3FirstMenuCount_
    BP_SETTINGS_FORM_DEPRECATED,  // 67 BNP3NextMenuCount_
    BP_SETTINGS_FORM_DEPRECATED,  // 68 BNP3BlockletSequenceCount_
    BP_SETTINGS_FORM_AGING,  // 69 ClusterCacheAgingAlgorithm_
    BP_SETTINGS_FORM_DEPRECATED,  // 70 ClusterRunSize
    BP_SETTINGS_FORM_INTEGER,  // 71 VerifyThreadCount
    BP_SETTINGS_FORM_DEPRECATED,  // 72 VerifyUncleanShutdown
    BP_SETTINGS_FORM_SIZE,  // 73 BLOBIndexBplusNodeSize_
    BP_SETTINGS_FORM_INTEGER,  // 74 BLOBIndexBplusInternalCacheSize_
    BP_SETTINGS_FORM_INTEGER,  // 75 BLOBIndexBplusLeafCacheSize_
    BP_SETTINGS_FORM_SIZE,  // 76 BLOBIndexDataBlockSize_
    BP_SETTINGS_FORM_INTEGER,  // 77 IndexCompactTarget_
    BP_SETTINGS_FORM_INTEGER,  // 78 IndexCompactTolerance_
    BP_SETTINGS_FORM_SIZE,  // 79 IndexMinSize
    BP_SETTINGS_FORM_ENABLED_DISABLED,  // 80 IndexLoadBackground
    BP_SETTINGS_FORM_INTEGER,  // 81 ClusterHeaderFileCount
    BP_SETTINGS_FORM_INTEGER,  // 82 ClusterHeaderFileGrowth
    BP_SETTINGS_FORM_INTEGER,  // 83 IndexFileCount
    BP_SETTINGS_FORM_INTEGER,  // 84 IndexFileGrowth
    BP_SETTINGS_FORM_ENABLED_DISABLED,  // 85 IndexDiskCache
    BP_SETTINGS_FORM_DEPRECATED,  // 86 Journal
    BP_SETTINGS_FORM_SIZE,  // 87 JournalFileSize_
    BP_SETTINGS_FORM_SIZE_DISABLED_0,  // 88 BitmapSize_
    BP_SETTINGS_FORM_SIZE_DISABLED_0,  // 89 MinimumFilterBlockletLength
    BP_SETTINGS_FORM_FILTER_LIST,  // 90 DisabledFilters
    BP_SETTINGS_FORM_INTEGER,  // 91 ClusterAllocateBatchCount_
    BP_SETTINGS_FORM_DEPRECATED,  // 92 BNP3PendingMenuCount_
    BP_SETTINGS_FORM_SIZE,  // 93 IndexCycleSize_
    BP_SETTINGS_FORM_SIZE,  // 94 ClusterTableBlockSize
    BP_SETTINGS_FORM_INTEGER,  // 95 ClusterTableFlushPercent_
    BP_SETTINGS_FORM_SIZE,  // 96 ClusterTableCacheSize_
    BP_SETTINGS_FORM_SIZE,  // 97 ClusterTableReuseThreshold_
    BP_SETTINGS_FORM_DEPRECATED,  // 98 IndexDiskCacheBufferSize_
    BP_SETTINGS_FORM_DEPRECATED,  // 99 IndexNewCacheSize
    BP_SETTINGS_FORM_DEPRECATED,  // 100 IndexNewCacheCycleCount_
    BP_SETTINGS_FORM_DEPRECATED,  // 101 DistributedDirectAccess_
    BP_SETTINGS_FORM_DEPRECATED,  // 102 GuestClusterBodyCacheSize
    BP_SETTINGS_FORM_INTEGER,  // 103 IndexFileCyclesPerRun
    BP_SETTINGS_FORM_INTEGER,  // 104 ClusterHeaderFileBlocksPerRun
    BP_SETTINGS_FORM_INTEGER,  // 105 BlockletIndexFrequency
    BP_SETTINGS_FORM_INTEGER,  // 106 RetrieveQueueThreadCount
    BP_SETTINGS_FORM_ENABLED_DISABLED,  // 107 BLOBStoresFullHash
    BP_SETTINGS_FORM_DEPRECATED,  // 108 BNP3MenuBatchCount_
    BP_SETTINGS_FORM_DEPRECATED,  // 109 BNP3BlockletsPerRoundCount_
    BP_SETTINGS_FORM_BUDGET_LIST,  // 110 BLOBBudgetOperations
    BP_SETTINGS_FORM_SIZE,  // 111 BLOBBudgetWindow
    BP_SETTINGS_FORM_SIZE_UNLIMITED_M1,  // 112 BLOBBudgetReadCount
    BP_SETTINGS_FORM_SIZE_UNLIMITED_M1,  // 113 BLOBBudgetWriteCount
    BP_SETTINGS_FORM_DEPRECATED,  // 114 ClusterHeaderCache2Enabled
    BP_SETTINGS_FORM_DEPRECATED,  // 115 ClusterHeaderCache2Size
    BP_SETTINGS_FORM_DEPRECATED,  // 116 ClusterHeaderCache2FileCount
    BP_SETTINGS_FORM_DEPRECATED,  // 117 ClusterHeaderCache2BlocksPerRun
    BP_SETTINGS_FORM_DEPRECATED,  // 118 ClusterHeaderCache2BufferSize
    BP_SETTINGS_FORM_DEPRECATED,  // 119 BLOBHeaderVersion_
    BP_SETTINGS_FORM_INTEGER,  // 120 BNP4MenuCount_
    BP_SETTINGS_FORM_INTEGER,  // 121 BNP4PendingMenuCount_
    BP_SETTINGS_FORM_DEPRECATED,  // 122 BLOBIndexDataMinAlloc_
    BP_SETTINGS_FORM_DEPRECATED,  // 123 BLOBIndexDataMinAllocPercent_
    BP_SETTINGS_FORM_DEPRECATED,  // 124 BLOBIndexDataMaxAlloc_
    BP_SETTINGS_FORM_INTEGER,  // 125 BLOBIndexDataGrowthBlocks_
    BP_SETTINGS_FORM_INTEGER,  // 126 BLOBIndexDataFreeListPrefBlocks_
    BP_SETTINGS_FORM_DEPRECATED,  // 127 MaxClusterRunSize
    BP_SETTINGS_FORM_FIXED,  // 128 ClusterHeaderVersion_
    BP_SETTINGS_FORM_SIZE,  // 129 ClusterHeaderBufferSize
    BP_SETTINGS_FORM_INTEGER,  // 130 ClusterHeaderRatio
    BP_SETTINGS_FORM_SIZE,  // 131 ClusterHeaderLowSpaceThreshold
    BP_SETTINGS_FORM_SIZE,  // 132 ClusterHeaderCriticalSpaceThreshold
    BP_SETTINGS_FORM_SIZE,  // 133 ClusterHeaderIndexBufferSize
    BP_SETTINGS_FORM_SIZE,  // 134 ClusterHeaderMinimumCapacity
    BP_SETTINGS_FORM_SIZE,  // 135 ClusterHeaderRoundUpSize_
    BP_SETTINGS_FORM_ENABLED_DISABLED,  // 136 ClusterHeaderExtraChecking
    BP_SETTINGS_FORM_INTEGER,  // 137 ClusterHeaderIndexFileGrowth
    BP_SETTINGS_FORM_SIZE,  // 138 ClusterHeaderMinReadSize_
    BP_SETTINGS_FORM_ENABLED_DISABLED,  // 139 ClusterHeaderLogRollOverDump_
    BP_SETTINGS_FORM_INTEGER_UNLIMITED_M1,  // 140 StoreMaximumBLOBsToExamine
    BP_SETTINGS_FORM_ENABLED_DISABLED,  // 141 VerifyBlockletsOnRead_
    BP_SETTINGS_FORM_INTEGER,  // 142 CompactClustersBatchCount_
    BP_SETTINGS_FORM_SIZE_UNLIMITED_M1,  // 143 FilterScanWindow
    BP_SETTINGS_FORM_SIZE,  // 144 FilterSkipLength
    BP_SETTINGS_FORM_DEPRECATED,  // 145 ReferenceCountJournalFileSize
    BP_SETTINGS_FORM_DEPRECATED,  // 146 ReferenceCountJournalBufferSize
    BP_SETTINGS_FORM_DEPRECATED,  // 147 ReferenceCountJournalWriteThreshold
    BP_SETTINGS_FORM_ENABLED_DISABLED,  // 148 SharedMemoryModificationCheck
    BP_SETTINGS_FORM_SIZE,  // 149 ReferenceCountVerifyCacheSize
    BP_SETTINGS_FORM_INTEGER,  // 150 CompactThreadCount
    BP_SETTINGS_FORM_SIZE,  // 151 RetrieveStreamBufferSize
    BP_SETTINGS_FORM_DEPRECATED,  // 152 IndexLoadBufferSize
    BP_SETTINGS_FORM_ENABLED_DISABLED,  // 153 ReplicateDeferBlobTreeFlush
    BP_SETTINGS_FORM_ENABLED_DISABLED,  // 154 StoreBlobReferenceCountsInHeap
    BP_SETTINGS_FORM_SIZE_DISABLED_0,  // 155 ClusterBodyQuarantineQuota
    BP_SETTINGS_FORM_ENABLED_DISABLED,  // 156 StoreCompactClusters
    BP_SETTINGS_FORM_ENABLED_DISABLED,  // 157 UpdateReplicatedBlobReferenceCounts
    BP_SETTINGS_FORM_INTEGER,  // 158 WorkQueueThreadCount
    BP_SETTINGS_FORM_INTEGER,  // 159 WorkQueueThrottlePercent
    BP_SETTINGS_FORM_SCRUB_LIST,  // 160 ScrubTypes
    BP_SETTINGS_FORM_DURATION,  // 161 ScrubInterval
    BP_SETTINGS_FORM_SIZE,  // 162 RetrieveStreamRequestLimit
    BP_SETTINGS_FORM_INTEGER,  // 163 VerifyBLOBsThreadCount
    BP_SETTINGS_FORM_INTEGER,  // 164 VerifyBLOBsBatchSize
    BP_SETTINGS_FORM_INTEGER,  // 165 BLOBTreeMaximumSubTrees
    BP_SETTINGS_FORM_SIZE_UNLIMITED_M1,  // 166 RetrieveStreamNetworkBufferSize
    BP_SETTINGS_FORM_INTEGER_DISABLED_0,  // 167 DeferredBLOBStitchCount
    BP_SETTINGS_FORM_INTEGER_DISABLED_0,  // 168 DeferredBLOBStitchSources
    BP_SETTINGS_FORM_INTEGER,  // 169 VerifyReferencesOnlineBatchSize
    BP_SETTINGS_FORM_INTEGER,  // 170 VerifyBlockletsThreadCount
    BP_SETTINGS_FORM_ENABLED_DISABLED,  // 171 CompactBlockletsWithSuspectReferences
    BP_SETTINGS_FORM_INTEGER,  // 172 ClusterQueueMaxHeaderAppendBatch
    BP_SETTINGS_FORM_ENABLED_DISABLED,  // 173 FileAffinities
    BP_SETTINGS_FORM_INTEGER_DISABLED_0,  // 174 CachedBLOBStitchSources
    BP_SETTINGS_FORM_INTEGER,  // 175 BLOBTreeRepairBatchBlocks
    BP_SETTINGS_FORM_STRING,  // 176 S3Endpoint
    BP_SETTINGS_FORM_STRING,  // 177 S3Region
    BP_SETTINGS_FORM_STRING,  // 178 S3Bucket
    BP_SETTINGS_FORM_STRING,  // 179 S3ObjectPrefix
    BP_SETTINGS_FORM_DEPRECATED,  // 180 ClusterBodyRetention
    BP_SETTINGS_FORM_INTEGER,  // 181 S3RequestTimeout
    BP_SETTINGS_FORM_DEPRECATED,  // 182 S3ScanThreadCount
    BP_SETTINGS_FORM_DEPRECATED,  // 183 S3DeleteThreadCount
    BP_SETTINGS_FORM_DEPRECATED,  // 184 S3DeleteBatchSize
    BP_SETTINGS_FORM_INTEGER_INFINITE_M1,  // 185 S3RequestRetryCount
    BP_SETTINGS_FORM_STRING,  // 186 INIFilePath
    BP_SETTINGS_FORM_INTEGER,  // 187 ClusterHeaderBaseRewriteRatio
    BP_SETTINGS_FORM_INTEGER,  // 188 ClusterHeaderLowSpaceGrades
    BP_SETTINGS_FORM_ENABLED_DISABLED,  // 189 BLOBBudgetReplication
    BP_SETTINGS_FORM_INTEGER_UNLIMITED_M1,  // 190 ClusterBodyQuarantineEventsLimit
    BP_SETTINGS_FORM_INTEGER,  // 191 LiberateClusterCount
    BP_SETTINGS_FORM_INTEGER,  // 192 BlobTreeDefragThreadCount
    BP_SETTINGS_FORM_INTEGER,  // 193 LiberateFlushCount
    BP_SETTINGS_FORM_SIZE_DISABLED_0,  // 194 LiberateBLOBBufferSize
    BP_SETTINGS_FORM_ENABLED_DISABLED,  // 195 ClusterCacheIndexMode
};
