// budget: the one count of what the answers made from folders hold of their own while they are
// in flight (listing pages, JSON pages, playlists, archives' entry lists, Browse answers),
// against the one bound the settings give. Nothing else: no lock, one counter.
#ifndef TOVLS_BUDGET_H
#define TOVLS_BUDGET_H

// Counts bytes more against limit: 1 when they fit with what is held already (or limit <= 0,
// no bound), and they are now held; 0 past it, with nothing counted. Every byte taken is given
// back with budget_give once the answer lets go of it.
int budget_take(long long bytes, long long limit);
void budget_give(long long bytes);
long long budget_held(void);  // bytes held now, by every answer in flight

#endif  // TOVLS_BUDGET_H
