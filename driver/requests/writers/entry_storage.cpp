// The storage a removed file's entry on the disc names, held on the
// directory whose write-back drops the file's name (an identifier on the
// disc names the file until then, so none of it may be handed out before):
// the entry's continuation blocks and its own block, and the data runs its
// descriptors name.
#include "entry_fields.h"
#include "udf_space.h"

using namespace udf_writers;

void UdfHoldEntryBlocks(PIRP_CONTEXT context, PFCB holder, UCHAR* entry, udf::LbAddr icb) {
  if (entry) {
    OldContinuations old;
    CollectContinuations(context, holder->Vcb, entry, icb.PartitionReferenceNumber, &old);
    for (ULONG i = 0; i < old.Count; ++i) UdfHoldBlock(context, holder, old.Blocks[i]);
  }
  UdfHoldBlock(context, holder, icb);
}

void UdfHoldEntryData(PIRP_CONTEXT context, PFCB holder, UCHAR* entry, udf::LbAddr icb) {
  if (AllocationType(entry) > udf::ICB_ALLOC_LONG) return;  // embedded: the data is in the entry's block
  IcbContext walk{};
  walk.Vcb = holder->Vcb;
  walk.EntryKind = udf::TagIdentifierOf(entry);
  walk.Entry.Data = entry;
  walk.Entry.Partition = icb.PartitionReferenceNumber;
  LARGE_MCB runs;
  FsRtlInitializeLargeMcb(&runs, PagedPool);
  NtFinally drop([&](bool) {
    UdfUnpinView(context, &walk.Walk);  // the entry is the caller's: not released here
    FsRtlUninitializeLargeMcb(&runs);
  });
  USHORT partition = 0;
  UdfLoadAdsIntoMcb(context, &walk, &runs, &partition);
  UdfHoldRuns(context, holder, &runs, partition);
}
