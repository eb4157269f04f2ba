"""The tree of files and folders, and who may see and change it."""

from support import from_now
from support.files import blobs, upload


def folder(member, name="folder", **place):
    return member.post("/v1/files/folders", {"name": name} | place)


def names(member, **place):
    return [file["name"] for file in member.get("/v1/files", params=place).ok()["items"]]


def test_a_personal_file_is_its_owners_alone(alice, admin, outsider):
    file = upload(alice).created()
    assert list(file) == ["id", "org_id", "name", "is_folder", "size", "mime", "version", "owner_id", "created_at"]
    assert alice.get(f"/v1/files/{file['id']}").ok() == file
    assert [event["data"] for event in alice.events("file.updated")] == [file]

    path = f"/v1/files/{file['id']}"
    for other in (admin, outsider):
        assert names(other) == [] and other.events("file.updated") == []
        for reply in (
            other.get(path), other.get(f"{path}/content"), other.get(f"{path}/versions"), other.patch(path, {}),
            other.delete(path), other.post(f"{path}/copy", {}), upload(other, file_id=file["id"]),
        ):
            reply.refused(404, "not_found", "未找到资源")


def test_members_share_a_conversations_files_but_only_owners_and_admins_change_them(org, alice, bob, admin, outsider):
    room = org.conversation(alice, bob, admin)
    stranger = org.person("stranger")
    file = upload(alice, conversation_id=room).created()
    path = f"/v1/files/{file['id']}"

    assert names(bob, conversation_id=room) == ["notes.txt"]
    stranger.get(path).refused(403, "forbidden", "无权访问此会话")
    outsider.get(path).refused(404, "not_found")
    for other in (stranger, outsider):
        other.get("/v1/files", params={"conversation_id": room}).refused(403, "forbidden")
        upload(other, conversation_id=room).refused(403, "forbidden")
        folder(other, conversation_id=room).refused(403, "forbidden")

    bob.patch(path, {"name": "mine"}).refused(403, "forbidden", "仅上传者或管理员可移动文件")
    bob.delete(path).refused(403, "forbidden", "仅上传者或管理员可删除文件")
    upload(bob, file_id=file["id"]).refused(403, "forbidden", "仅上传者或管理员可更新文件版本")
    renamed = admin.patch(path, {"name": "renamed"}).ok()
    assert renamed == file | {"name": "renamed"} == bob.get(path).ok()
    admin.delete(path).ok()
    assert [event["data"] for event in bob.events("file.updated")] == [file, renamed, {"id": file["id"], "deleted": True}]


def test_folders_form_a_tree_within_one_scope(org, alice):
    top = folder(alice, "z").created()["id"]
    inner = folder(alice, parent_id=top).created()["id"]
    file = upload(alice, name="a").created()["id"]
    shared = folder(alice, conversation_id=org.conversation(alice)).created()["id"]
    assert names(alice) == ["z", "a"]

    folder(alice, "..").refused(400, "invalid_name", "文件夹名称无效")
    alice.patch(f"/v1/files/{file}", {"name": ".."}).refused(400, "invalid_name", "文件名称无效")
    for target, code in ((top, "directory_cycle"), (inner, "directory_cycle"), (file, "invalid_parent"), (shared, "invalid_parent")):
        alice.patch(f"/v1/files/{top}", {"parent_id": target}).refused(400, code)
    alice.get(f"/v1/files/{top}/content").refused(400, "folder")
    alice.post(f"/v1/files/{top}/copy", {}).refused(400, "folder")

    alice.patch(f"/v1/files/{file}", {"parent_id": top}).ok()
    assert names(alice, parent_id=top) == ["folder", "a"]
    alice.delete(f"/v1/files/{top}").refused(409, "folder_not_empty")
    assert "parent_id" not in alice.patch(f"/v1/files/{inner}", {"parent_id": ""}).ok()
    alice.delete(f"/v1/files/{file}").ok()
    alice.delete(f"/v1/files/{top}").ok()
    assert names(alice) == ["folder"]


def test_versions_stay_readable_and_a_copy_shares_the_current_blob(server, org, alice, admin):
    room = org.conversation(alice, admin)
    file = upload(alice, b"first", conversation_id=room).created()
    path = f"/v1/files/{file['id']}"
    upload(alice, file_id=file["id"], conversation_id="elsewhere").refused(400, "scope_mismatch")
    second = upload(admin, b"%PDF-2", "other.pdf", file_id=file["id"]).created()
    assert second == file | {"version": 2, "size": 6, "mime": "application/pdf"}
    assert [(item["version"], item["size"]) for item in alice.get(f"{path}/versions").ok()["items"]] == [(2, 6), (1, 5)]

    assert alice.get(f"{path}/content?version=%2B1").ok() == b"first"
    assert alice.get(f"{path}/content?version=").ok() == b"%PDF-2"
    alice.get(f"{path}/content?version=4294967297").refused(404, "not_found")
    for version in ("0", "1x"):
        alice.get(f"{path}/content?version={version}").refused(400, "invalid_version")

    copy = admin.post(f"{path}/copy", {}).created()
    assert (copy["owner_id"], copy["version"], copy.get("conversation_id")) == (admin.id, 1, None)
    alice.delete(path).ok()
    assert admin.get(f"/v1/files/{copy['id']}/content").ok() == b"%PDF-2"
    assert len(blobs(server)) == 2


def test_content_that_has_expired_or_vanished_is_refused(server, db, alice):
    path = f"/v1/files/{upload(alice).created()['id']}"
    (server.file_root / blobs(server).pop()).unlink()
    alice.get(f"{path}/content").refused(503, "file_unavailable")

    db.execute("UPDATE file_versions SET delivery_expires_at = %s", from_now(seconds=-1))
    assert alice.get(path).ok()["expired"] and alice.get(f"{path}/versions").ok()["items"][0]["expired"]
    alice.get(f"{path}/content").refused(410, "file_expired")
    alice.post(f"{path}/copy", {}).refused(410, "file_expired")
