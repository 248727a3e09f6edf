// What the page knows, shared by its parts: each part draws from here and changes only its own share.
export const $ = (id) => document.getElementById(id);

export const state = {
  chats: new Map(),       // guid -> ChatSummary
  moreChats: true,        // whether the agent may hold conversations beyond those listed
  listed: 0,              // how many conversations the pages of the list have brought
  loadingChats: false,
  names: new Map(),       // handle address -> { name, key }
  avatars: { handles: {}, chats: {} },
  pins: [],
  open: null,             // guid of the conversation shown
  newestId: 0,            // the newest message id this page has seen, for resuming the stream
  seen: new Set(),        // message ids already applied from the stream
  budget: null,
};

export const isPhone = () => window.matchMedia('(max-width: 700px)').matches;
